/*
 * Builds the repost dialog: a bar with a network list and an account-name list above an embedded
 * TFrameInput editor. Choosing a network refills the names from the signed-in user's accounts of
 * that type and sets the editor's counting network. OK turns the two list positions back into an
 * account, checks the length and posts through Repost, clearing the draft only once the post is
 * taken. OpenDraft ties the draft to a status and the current account. FormCreate runs last in the
 * constructor, after the lists and their signal are wired.
 */
#include "ui/FrmRetweet.h"

#include "core/Global.h"
#include "service/ClientSession.h"
#include "service/User_Intf.h"
#include "ui/Draft.h"
#include "ui/InputFrame.h"
#include "ui/Refusal.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"
#include "widgets/Translation.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

namespace quillet {

namespace {

// Uses the string's own size, so the bytes are read as UTF-8 without needing a terminator.
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

TRetweetForm::TRetweetForm(QWidget* parent) : QDialog(parent) {
    setObjectName("RetweetForm");
    setWindowTitle(QStringLiteral("RetweetForm"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setModal(true);
    resize(331, 204);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    spSkinPanel1 = new QWidget(this);
    spSkinPanel1->setObjectName("spSkinPanel1");
    spSkinPanel1->setFixedHeight(27);
    auto* top = new QHBoxLayout(spSkinPanel1);
    top->setContentsMargins(2, 2, 2, 2);
    cbAccountType = new QComboBox(spSkinPanel1);
    cbAccountType->setFixedWidth(120);
    // The list's positions stand for TAccount_Type values: SelectAccount, cbAccountTypeChange and
    // SelectedAccount all turn an index straight into a type.
    for (std::string_view caption : AccountTypeCaptions)
        cbAccountType->addItem(Translated(caption));
    cbAccountType->setAccessibleName(tr("网络"));
    cbAccountName = new QComboBox(spSkinPanel1);
    cbAccountName->setAccessibleName(tr("账号"));
    // Each list has a visible label, tied to it for screen readers and Alt+key.
    auto* typeLabel = new QLabel(tr("网络(&N)："), spSkinPanel1);
    typeLabel->setBuddy(cbAccountType);
    auto* nameLabel = new QLabel(tr("账号(&A)："), spSkinPanel1);
    nameLabel->setBuddy(cbAccountName);
    top->addWidget(typeLabel);
    top->addWidget(cbAccountType);
    top->addWidget(nameLabel);
    top->addWidget(cbAccountName, 1);
    layout->addWidget(spSkinPanel1);

    frmInput = new TFrameInput(this);
    // Made after frmInput, since the draft is given the editor it keeps.
    m_draft = new TDraft(frmInput->reUpdateStatus);
    // The dialog opens with the text ready to edit.
    frmInput->reUpdateStatus->setFocus();
    layout->addWidget(frmInput, 1);
    // Enter belongs to the editor; only the shortcuts post or cancel.
    frmInput->btnUpdateStatusOK->setAutoDefault(false);
    frmInput->btnUpdateStatusCancel->setAutoDefault(false);
    // Wired before FormCreate runs, so its change of index fills the name list.
    connect(cbAccountType, &QComboBox::currentIndexChanged, this,
            [this] { cbAccountTypeChange(); });
    connect(frmInput->btnUpdateStatusOK, &QPushButton::clicked, this,
            [this] { frmInputbtnUpdateStatusOKClick(); });
    connect(frmInput->btnUpdateStatusCancel, &QPushButton::clicked, this,
            [this] { frmInputbtnUpdateStatusCancelClick(); });
    FormCreate();
}

TRetweetForm::~TRetweetForm() {
    m_draft->SetFile(QString());
}

void TRetweetForm::OpenDraft(const std::string& statusID) {
    // Without a user or a current account no draft file is set, and the editor keeps what SetText
    // put there.
    if (!CurrentUser || !CurrentAccount)
        return;
    // The path uses the current account, not the one chosen in the lists, so the draft stays put
    // while the user switches accounts in the dialog.
    m_draft->SetFile(DraftPath(CurrentUser->ID, CurrentAccount->AccountType,
                               CurrentAccount->AccountName,
                               QStringLiteral("repost_") + Q(statusID)));
    const QString saved = m_draft->Load();
    // An empty saved text leaves the editor's text as it was.
    if (!saved.isEmpty())
        SetText(saved);
}

void TRetweetForm::SelectAccount(const TAccount& account) {
    if (!CurrentUser)
        return;
    cbAccountType->setCurrentIndex(int(account.AccountType));
    // Called directly because setting an index already chosen sends no change; when the index does
    // change, the names are simply filled twice.
    cbAccountTypeChange();
    // The account is matched by address. If it is not found, the first name that
    // cbAccountTypeChange chose stays selected.
    for (int position = 0; position < CurrentUser->AccountCount(account.AccountType); ++position) {
        if (CurrentUser->GetAccount(account.AccountType, position) == &account)
            cbAccountName->setCurrentIndex(position);
    }
}

void TRetweetForm::FormCreate() {
    const int type = CurrentAccount ? int(CurrentAccount->AccountType) : int(atSina);
    const bool same = cbAccountType->currentIndex() == type;
    cbAccountType->setCurrentIndex(type);
    // Selecting the index already selected sends no change: the lists are filled here then.
    if (same)
        cbAccountTypeChange();
}

void TRetweetForm::SetSkin(const QString& styleSheet) {
    setStyleSheet(styleSheet);
}

void TRetweetForm::SetText(const QString& text) {
    frmInput->reUpdateStatus->setPlainText(text);
}

void TRetweetForm::cbAccountTypeChange() {
    // The names are added in the user's order for the type, so a name's position is the account's
    // position, which SelectedAccount relies on.
    cbAccountName->clear();
    const auto type = TAccount_Type(cbAccountType->currentIndex());
    if (CurrentUser) {
        for (int position = 0; position < CurrentUser->AccountCount(type); ++position)
            cbAccountName->addItem(
                Q(CurrentUser->GetAccount(type, position)->AccountInfo.ScreenName));
    }
    cbAccountName->setCurrentIndex(cbAccountName->count() > 0 ? 0 : -1);
    // The editor now counts against this network; its counter is not refreshed here.
    frmInput->SetAccountType(type);
}

TAccount* TRetweetForm::SelectedAccount() const {
    const int type = cbAccountType->currentIndex();
    const int position = cbAccountName->currentIndex();
    // Gives null for a network index outside 0 to 2, for an empty name list (index -1), or for a
    // position past the user's accounts of that type.
    if (!CurrentUser || type < 0 || type > 2 || position < 0 ||
        position >= CurrentUser->AccountCount(TAccount_Type(type)))
        return nullptr;
    return CurrentUser->GetAccount(TAccount_Type(type), position);
}

void TRetweetForm::frmInputbtnUpdateStatusOKClick() {
    try {
        TAccount* account = SelectedAccount();
        if (!account) {
            ShowWarning(tr("请选择一个账号！"));
            return;
        }
        if (!frmInput->CheckLength(account->AccountType))
            return;
        const QString text = frmInput->Text();
        // A post that is not taken returns here and keeps the draft for another try.
        if (!PostTaken(Repost(*account, text.toStdString())))
            return;
        // The dialog stays open after a successful post; only cancel closes it.
        m_draft->Clear();
        ShowPrompt(tr("发表成功！"));
    } catch (...) {
        // Any failure goes to the application's handler, and the draft is kept.
        HandleApplicationException(std::current_exception());
    }
}

void TRetweetForm::frmInputbtnUpdateStatusCancelClick() {
    reject();
}

} // namespace quillet
