#include "ui/Draft.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>

namespace quillet {

namespace {

QString Hex(const std::string& text) {
    return QString::fromLatin1(QByteArray::fromStdString(text).toHex());
}

} // namespace

QString DraftPath(const std::string& userID, TAccount_Type type, const std::string& accountName,
                  const QString& kind) {
    // Names from the relay are hex-encoded: no account name can reach outside the folder.
    return QStringLiteral("./Drafts/%1_%2_%3_%4.txt")
        .arg(Hex(userID))
        .arg(int(type))
        .arg(Hex(accountName))
        .arg(kind);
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
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    // A draft that cannot be written leaves the last one written in place.
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(text.toUtf8());
    file.commit();
}

} // namespace quillet
