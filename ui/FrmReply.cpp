#include "ui/FrmReply.h"

#include "data/XMLObj.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "ui/Draft.h"
#include "ui/InputFrame.h"
#include "ui/Refusal.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet {

namespace {

QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

TReplyForm::TReplyForm(TReplyTarget target, QWidget* parent)
    : QDialog(parent), m_target(std::move(target)) {
    setObjectName("ReplyForm");
    setWindowTitle(m_target.CommentID.empty() ? tr("评论") : tr("回复评论"));
    setModal(true);
    resize(360, 230);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->setSpacing(2);

    // Whom and what the reply answers, the text cut short: the thread is in the tab.
    const QString quoted = m_target.QuotedText.simplified();
    lblQuote = new QLabel(this);
    lblQuote->setObjectName("lblQuote");
    lblQuote->setWordWrap(true);
    lblQuote->setTextFormat(Qt::PlainText);
    lblQuote->setText(tr("回复 @%1：").arg(m_target.AuthorName) +
                      (quoted.size() > 80 ? quoted.left(80) + QStringLiteral("…") : quoted));
    lblQuote->setAccessibleName(tr("回复的内容"));
    lblQuote->setAccessibleDescription(lblQuote->text());
    layout->addWidget(lblQuote);

    frmInput = new TFrameInput(this);
    frmInput->reUpdateStatus->setAccessibleName(tr("回复内容"));
    frmInput->btnUpdateStatusOK->setText(tr("回复"));
    frmInput->btnUpdateStatusOK->setAccessibleName(tr("发送回复"));
    frmInput->btnUpdateStatusOK->setAutoDefault(false);
    frmInput->btnUpdateStatusCancel->setAutoDefault(false);
    const TAccount_Type type = Account() ? Account()->AccountType : atSina;
    frmInput->SetAccountType(type);
    frmInput->ResetInput();
    layout->addWidget(frmInput, 1);
    m_draft = new TDraft(frmInput->reUpdateStatus);
    lblQuote->setBuddy(frmInput->reUpdateStatus);

    connect(frmInput->btnUpdateStatusOK, &QPushButton::clicked, this, [this] { btnSendClick(); });
    connect(frmInput->btnUpdateStatusCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TAccount* TReplyForm::Account() const {
    return m_target.Through ? m_target.Through : CurrentAccount;
}

TReplyForm::~TReplyForm() {
    m_draft->SetFile(QString());
}

void TReplyForm::SetSkin(const QString& styleSheet) {
    setStyleSheet(styleSheet);
}

void TReplyForm::OpenDraft() {
    TAccount* account = Account();
    if (!CurrentUser || !account)
        return;
    QString kind = QStringLiteral("reply_") + Q(m_target.StatusID);
    if (!m_target.CommentID.empty())
        kind += QStringLiteral("_") + Q(m_target.CommentID);
    m_draft->SetFile(DraftPath(CurrentUser->ID, account->AccountType, account->AccountName, kind));
    const QString saved = m_draft->Load();
    if (!saved.isEmpty())
        frmInput->reUpdateStatus->setPlainText(saved);
}

void TReplyForm::btnSendClick() {
    QPointer<TReplyForm> self(this);
    try {
        // Another account is current: the status belongs to the one this composer opened with.
        if (!m_session.Same() || !Account()) {
            ShowWarning(tr("账号已切换，回复没有发送。"));
            reject();
            return;
        }
        TAccount& account = *Account();
        if (!frmInput->CheckLength(account.AccountType))
            return;
        // One send at a time: the button stays off while the relay is asked.
        frmInput->btnUpdateStatusOK->setEnabled(false);
        TRelayAnswer answer;
        {
            const TClientSession::TWaitScope waiting;
            answer = PostComment(account, m_target.StatusID, m_target.CommentID,
                                 frmInput->Text().toStdString());
        }
        if (!self)
            return;
        frmInput->btnUpdateStatusOK->setEnabled(true);
        if (answer.Refused) {
            ShowWarning(RefusalMessage(answer.Refusal));
            return;
        }
        m_draft->Clear();
        // Sent through the account it opened with; the window shows another one now.
        if (!m_session.Same()) {
            reject();
            return;
        }
        m_sent = std::move(answer.Reply);
        accept();
    } catch (...) {
        if (self)
            frmInput->btnUpdateStatusOK->setEnabled(true);
        HandleApplicationException(std::current_exception());
    }
}

} // namespace quillet
