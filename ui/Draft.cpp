#include "ui/Draft.h"

#include "core/OpaqueName.h"
#include "platform/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTimer>

namespace quillet {

namespace {

QString Hex(const std::string& text) {
    return QString::fromLatin1(QByteArray::fromStdString(text).toHex());
}

QString Opaque(std::string_view purpose, const std::string& value) {
    return QString::fromStdString(OpaqueName(purpose, value));
}

QString DraftName(const QString& user, TAccount_Type type, const QString& account,
                  const QString& kind) {
    return QStringLiteral("./Drafts/%1_%2_%3_%4.txt").arg(user).arg(int(type)).arg(account, kind);
}

} // namespace

QString DraftPath(const std::string& userID, TAccount_Type type, const std::string& accountName,
                  const QString& kind) {
    // Keyed hashes: the name gives away neither the relay user ID nor the account, and no
    // account name can reach outside the folder.
    const QString path =
        DraftName(Opaque("user", userID), type, Opaque("account", accountName), kind);
    // A draft kept under the former readable (hex) name moves to its new name once.
    const QString former = DraftName(Hex(userID), type, Hex(accountName), kind);
    if (QFile::exists(former) && !QFile::exists(path) && QFile::rename(former, path)) {
        MakePrivate(path.toStdString());
        MakePrivate(QFileInfo(path).absolutePath().toStdString());
    }
    return path;
}

TDraft::TDraft(QPlainTextEdit* editor) : QObject(editor), m_editor(editor) {
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(DelayMs);
    connect(m_timer, &QTimer::timeout, this, &TDraft::Save);
    connect(editor, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_path.isEmpty())
            m_timer->start();
    });
}

void TDraft::SetFile(const QString& path) {
    Flush();
    m_path = path;
}

QString TDraft::Load() const {
    if (m_path.isEmpty())
        return QString();
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void TDraft::Flush() {
    if (m_timer->isActive())
        Save();
}

void TDraft::Clear() {
    m_timer->stop();
    if (!m_path.isEmpty())
        QFile::remove(m_path);
}

void TDraft::Save() {
    m_timer->stop();
    if (m_path.isEmpty())
        return;
    const QString text = m_editor->toPlainText();
    if (text.isEmpty()) {
        QFile::remove(m_path);
        return;
    }
    // Private to its user; a draft that cannot be written leaves the last one written in place.
    const std::string path = m_path.toStdString();
    if (MakePrivateFolder(QFileInfo(m_path).absolutePath().toStdString()))
        WritePrivateFile(path, text.toUtf8().toStdString());
}

} // namespace quillet
