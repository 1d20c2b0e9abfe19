#include "ui/ScheduleList.h"

#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "ui/Refusal.h"
#include "ui/ScheduleDialog.h"
#include "views/NodeRead.h"
#include "widgets/MessageBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quillet {

namespace {

std::vector<TScheduleList::TRow> ReadRows(const TNodeDict& reply) {
    std::vector<TScheduleList::TRow> rows;
    const auto* posts = dynamic_cast<const TNodeList*>(NodeEntry(&reply, "posts"));
    for (int i = 1; posts && i <= posts->Count(); ++i) {
        const auto* post = dynamic_cast<const TNodeDict*>(posts->GetByIndex(i));
        if (!post)
            continue;
        rows.push_back({TextAt(post, "id"), Q(TextAt(post, "text")),
                        QDateTime::fromString(Q(TextAt(post, "scheduled_at")), Qt::ISODate),
                        TextAt(post, "state"), Q(TextAt(post, "reason"))});
    }
    return rows;
}

} // namespace

TScheduleList::TScheduleList(TMainForm& shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    setObjectName("ScheduleList");
    setAccessibleName(tr("定时微博"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(2);
    layout->addWidget(new QLabel(tr("定时微博："), this));
    m_items = new QVBoxLayout;
    layout->addLayout(m_items);
    setVisible(false);
}

bool TScheduleList::AnyDue() const {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return std::any_of(m_rows.begin(), m_rows.end(),
                       [&now](const TRow& row) { return row.When <= now; });
}

void TScheduleList::Clear() {
    Show({});
}

void TScheduleList::Refresh() {
    QPointer<TScheduleList> self(this);
    m_shell.SetStatus(tr("读取定时微博……"), true);
    const auto answer = m_shell.AskRelay([](TAccount& account) { return ScheduledPosts(account); });
    if (!self || !answer)
        return;
    if (answer->Refused) {
        m_shell.SetStatus(tr("读取定时微博失败：") + RefusalMessage(answer->Refusal), false);
        return;
    }
    m_shell.SetStatus(QString(), false);
    std::vector<TRow> rows = ReadRows(*answer->Reply);
    // A post gone from the list was most likely sent: the stored timeline lacks it.
    const bool gone = std::any_of(m_rows.begin(), m_rows.end(), [&rows](const TRow& old) {
        return std::none_of(rows.begin(), rows.end(),
                            [&old](const TRow& now) { return now.ID == old.ID; });
    });
    if (gone && CurrentAccount)
        Cache().DropPublicTimeline(CurrentAccount->AccountType, CurrentAccount->AccountName);
    Show(std::move(rows));
}

void TScheduleList::Show(std::vector<TRow> rows) {
    while (QLayoutItem* item = m_items->takeAt(0)) {
        item->widget()->deleteLater();
        delete item;
    }
    m_rows = std::move(rows);
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const TRow& row = m_rows[i];
        auto* line = new QWidget(this);
        line->setObjectName(QStringLiteral("scheduled%1").arg(Q(row.ID)));
        auto* bar = new QHBoxLayout(line);
        bar->setContentsMargins(0, 0, 0, 0);
        QString caption =
            row.When.toTimeZone(TScheduleDialog::Zone()).toString(tr("MM月dd日 HH:mm")) +
            QStringLiteral("  ") + row.Text;
        if (row.State == "waiting")
            caption += QStringLiteral("  ") + tr("（等待：%1）").arg(row.Reason);
        else if (row.State == "failed")
            caption += QStringLiteral("  ") + tr("（发送失败：%1）").arg(row.Reason);
        else if (row.State == "sending")
            caption += QStringLiteral("  ") + tr("（发送中）");
        auto* label = new QLabel(caption, line);
        label->setAccessibleName(caption);
        label->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
        label->setFocusPolicy(Qt::TabFocus);
        bar->addWidget(label, 1);
        auto* edit = new QPushButton(tr("编辑"), line);
        edit->setObjectName("btnEditScheduled");
        edit->setAccessibleName(tr("编辑定时微博：%1").arg(row.Text));
        auto* cancel = new QPushButton(tr("取消定时"), line);
        cancel->setObjectName("btnCancelScheduled");
        cancel->setAccessibleName(tr("取消定时微博：%1").arg(row.Text));
        bar->addWidget(edit);
        bar->addWidget(cancel);
        edit->setEnabled(row.State != "sending");
        cancel->setEnabled(row.State != "sending");
        const std::string id = row.ID;
        const auto find = [this, id]() -> const TRow* {
            for (const TRow& r : m_rows)
                if (r.ID == id)
                    return &r;
            return nullptr;
        };
        connect(edit, &QPushButton::clicked, this, TMainForm::Handler([this, find] {
                    if (const TRow* r = find())
                        Edit(TRow(*r));
                }));
        connect(cancel, &QPushButton::clicked, this, TMainForm::Handler([this, find] {
                    if (const TRow* r = find())
                        Cancel(TRow(*r));
                }));
        m_items->addWidget(line);
    }
    setVisible(!m_rows.empty());
}

void TScheduleList::Edit(const TRow& row) {
    TScheduleDialog dialog(this, row.When, &row.Text);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QPointer<TScheduleList> self(this);
    const std::string text = dialog.Text().toStdString();
    const std::string when = TScheduleDialog::UtcText(dialog.When());
    m_shell.SetStatus(tr("修改定时微博……"), true);
    const auto answer = m_shell.AskRelay(
        [&](TAccount& account) { return EditScheduled(account, row.ID, text, when); });
    if (!self || !answer)
        return;
    m_shell.SetStatus(QString(), false);
    if (answer->Refused)
        ShowWarning(RefusalMessage(answer->Refusal));
    if (self)
        Refresh();
}

void TScheduleList::Cancel(const TRow& row) {
    QPointer<TScheduleList> self(this);
    m_shell.SetStatus(tr("取消定时微博……"), true);
    const auto answer =
        m_shell.AskRelay([&](TAccount& account) { return CancelScheduled(account, row.ID); });
    if (!self || !answer)
        return;
    m_shell.SetStatus(QString(), false);
    if (answer->Refused)
        ShowWarning(RefusalMessage(answer->Refusal));
    if (self)
        Refresh();
}

} // namespace quillet
