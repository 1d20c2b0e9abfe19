/*
 * Builds the accounts management page: a toolbar and a tab per account type, each tab an icon list
 * of that type's accounts. Tabs are added in type order and rows in position order, so a tab index
 * is an account type and a row is an account position. AccountOfItem and AccountListView rely on
 * that. FillAccountLists rebuilds the lists and downloads avatars, then ShowHealth marks troubled
 * accounts and ShowReauthorize enables the button. Button and list signals go through
 * TMainForm::Handler wrappers.
 */
#include "ui/AccountsPage.h"

#include "net/web_connect.h"
#include "platform/Graphic.h"
#include "service/AccountHealth.h"
#include "service/ClientSession.h"
#include "service/User_Intf.h"
#include "ui/AccountTrouble.h"
#include "ui/Main.h"
#include "ui/PageTools.h"
#include "widgets/MessageBox.h"
#include "widgets/Translation.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quillet {

TAccountsPage::TAccountsPage(TMainForm& shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    setObjectName("AccountsPage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QWidget* tools = ToolPanel(this, 25);
    btnRefreshAccount = ToolButton(tools, tr("刷新"));
    btnRefreshAccount->setObjectName("btnRefreshAccount");
    ckbRememberLogin = new QCheckBox(tr("记住登录状态"), tools);
    ckbRememberLogin->setObjectName("ckbRememberLogin");
    ckbRememberLogin->setAccessibleName(ckbRememberLogin->text());
    tools->layout()->addWidget(ckbRememberLogin);
    static_cast<QHBoxLayout*>(tools->layout())->addStretch(1);
    btnSetCurrent = ToolButton(tools, tr("设置为当前账号"));
    btnSetCurrent->setObjectName("btnSetCurrent");
    btnDeleteAccount = ToolButton(tools, tr("删除账号"));
    btnDeleteAccount->setObjectName("btnDeleteAccount");
    btnAddAccount = ToolButton(tools, tr("添加账号"));
    btnAddAccount->setObjectName("btnAddAccount");
    btnReauthorize = ToolButton(tools, tr("重新授权"));
    btnReauthorize->setObjectName("btnReauthorize");
    btnReauthorize->setEnabled(false);
    layout->addWidget(tools);

    pgManagement = new QTabWidget(this);
    pgManagement->setObjectName("pgManagement");
    pgManagement->setDocumentMode(true);
    const char* names[] = {"lvManageSina", "lvManageTwitter", "lvManageFacebook",
                           "lvManageBluesky"};
    // Listed in type order; the tab index of each list is its account type.
    QListWidget** lists[] = {&lvManageSina, &lvManageTwitter, &lvManageFacebook, &lvManageBluesky};
    for (int type = 0; type < AccountTypeCount; ++type) {
        auto* list = new QListWidget;
        list->setObjectName(names[type]);
        list->setViewMode(QListView::IconMode);
        list->setIconSize(QSize(48, 48));
        list->setGridSize(QSize(110, 82));
        list->setMovement(QListView::Static);
        list->setResizeMode(QListView::Adjust);
        list->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list->setAccessibleName(Translated(AccountTypeCaptions[type]));
        *lists[type] = list;
        pgManagement->addTab(list, Translated(AccountTypeCaptions[type]));
        // A press clears the other tabs' selections, so btnSetCurrentClick finds at most one list
        // with a current row.
        connect(list, &QListWidget::itemPressed, this,
                TMainForm::Handler([this, list] { lvManageClick(list); }));
        connect(list, &QListWidget::currentRowChanged, this,
                TMainForm::Handler([this] { lvManageSelectItem(); }));
    }
    layout->addWidget(pgManagement, 1);

    connect(btnRefreshAccount, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnRefreshAccountClick(); }));
    connect(ckbRememberLogin, &QCheckBox::clicked, this,
            TMainForm::Handler([this] { ckbRememberLoginClick(); }));
    connect(btnSetCurrent, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnSetCurrentClick(); }));
    connect(btnDeleteAccount, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnDeleteAccountClick(); }));
    connect(btnAddAccount, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnAddAccountClick(); }));
    connect(btnReauthorize, &QPushButton::clicked, this,
            TMainForm::Handler([this] { btnReauthorizeClick(); }));
}

// Valid only because tabs are added in type order and never moved.
QListWidget* TAccountsPage::AccountListView(TAccount_Type type) const {
    return static_cast<QListWidget*>(pgManagement->widget(type));
}

void TAccountsPage::ClearOtherAccountSelections(int type) {
    for (int other = 0; other < AccountTypeCount; ++other) {
        if (other == type)
            continue;
        QListWidget* list = AccountListView(TAccount_Type(other));
        list->clearSelection();
        // The current row is cleared as well, because btnSetCurrentClick tests currentRow, not the
        // selection.
        list->setCurrentRow(-1);
    }
}

void TAccountsPage::ClearAccountLists() {
    for (int type = 0; type < AccountTypeCount; ++type)
        AccountListView(TAccount_Type(type))->clear();
}

void TAccountsPage::FillAccountLists() {
    const TClientSession::TWaitScope waiting;
    // Lets the loop detect a sign-out during the waits for downloads.
    const TSessionGuard session;
    ClearAccountLists();
    TUser* user = CurrentUser;
    if (!user)
        return;
    for (int type = 0; type < AccountTypeCount; ++type) {
        for (int position = 0; position < user->AccountCount(TAccount_Type(type)); ++position) {
            TAccount* account = user->GetAccount(TAccount_Type(type), position);
            // Rows are appended in position order, which keeps row equal to position.
            auto* item = new QListWidgetItem(Q(account->AccountInfo.ScreenName));
            AccountListView(TAccount_Type(type))->addItem(item);
            const std::string url = account->AccountInfo.ProfileImage.SmallURL;
            std::unique_ptr<TGraphic> picture = url.empty() ? nullptr : DownloadPicture(url);
            // The download waited: a sign-out or another fill may have emptied the lists.
            if (!session.Same() || AccountListView(TAccount_Type(type))->row(item) < 0)
                return;
            if (picture)
                item->setIcon(QIcon(QPixmap::fromImage(ToBitmap(*picture)->Image())));
        }
    }
    // Skipped when the fill stopped early.
    ShowHealth();
}

void TAccountsPage::ShowHealth() {
    for (int type = 0; type < AccountTypeCount; ++type) {
        QListWidget* list = AccountListView(TAccount_Type(type));
        for (int row = 0; row < list->count(); ++row) {
            QListWidgetItem* item = list->item(row);
            const TAccount* account = AccountOfItem(item);
            if (!account)
                continue;
            const QString reason = TroubleText(AccountHealth().Of(
                {account->AccountType, account->AccountName, account->AccountInfo.ScreenName}));
            const QString name = Q(account->AccountInfo.ScreenName);
            // A troubled account gets a second line, e.g. "alice" becomes "alice\n⚠ " plus the
            // reason.
            item->setText(reason.isEmpty() ? name : name + QStringLiteral("\n⚠ ") + reason);
            item->setToolTip(reason);
            // The palette's text brush restores the normal colour once an account is well again.
            item->setForeground(reason.isEmpty() ? list->palette().text() : QBrush(Qt::red));
        }
    }
    ShowReauthorize();
}

void TAccountsPage::ShowReauthorize() {
    const auto* list = static_cast<QListWidget*>(pgManagement->currentWidget());
    const TAccount* selected = list ? AccountOfItem(list->currentItem()) : nullptr;
    // Only an expired authorization enables the button; a rate limit does not.
    btnReauthorize->setEnabled(
        selected &&
        AccountHealth().Of({selected->AccountType, selected->AccountName, {}}).Trouble ==
            TAccountTrouble::Expired);
}

void TAccountsPage::btnReauthorizeClick() {
    const auto* list = static_cast<QListWidget*>(pgManagement->currentWidget());
    const TAccount* account = list ? AccountOfItem(list->currentItem()) : nullptr;
    if (!account) {
        ShowPrompt(tr("请先选中一个账号！"));
        return;
    }
    // Copies: the account's fields are read again after the sign-in dialog's wait.
    const TAccount_Type type = account->AccountType;
    const std::string name = account->AccountName;
    Reauthorize(m_shell, type, name);
}

TAccount* TAccountsPage::AccountOfItem(QListWidgetItem* item) const {
    if (!item || !CurrentUser)
        return nullptr;
    QListWidget* list = item->listWidget();
    // -1 when the item's list is not one of the tabs.
    const int type = pgManagement->indexOf(list);
    if (type < 0)
        return nullptr;
    // The row is used as the account's position within its type.
    return CurrentUser->GetAccount(TAccount_Type(type), list->row(item));
}

void TAccountsPage::btnAddAccountClick() {
    m_shell.ShowPage(m_shell.tabLogin);
}

void TAccountsPage::btnSetCurrentClick() {
    for (int type = 0; type < AccountTypeCount; ++type) {
        QListWidget* list = AccountListView(TAccount_Type(type));
        // The first list with a current row decides; the return below ends the loop even if its
        // account is gone.
        if (list->currentRow() < 0)
            continue;
        // The same as a change at sign-in: cache, timeline and notifications follow.
        if (TAccount* account = AccountOfItem(list->currentItem()))
            m_shell.SelectAccount(account);
        return;
    }
    ShowPrompt(tr("请先选中一个账号！"));
}

void TAccountsPage::btnDeleteAccountClick() {
    QListWidget* list = static_cast<QListWidget*>(pgManagement->currentWidget());
    TAccount* account = list ? AccountOfItem(list->currentItem()) : nullptr;
    if (!account) {
        ShowPrompt(tr("请先选中一个账号！"));
        return;
    }
    const TClientSession::TWaitScope waiting;
    const TSessionGuard session;
    const QString question = tr("确定要删除账户：") + Q(account->AccountInfo.ScreenName) + tr("？");
    // The question waits, so the session is checked again after it.
    if (ShowWarning(question, MB_YESNO) != IDYES || !session.Same())
        return;
    const bool ok = CurrentUser->DeleteAccount(*account);
    if (!session.Same() || !ok)
        return;
    // The current account may not stay one the user no longer has.
    if (CurrentAccount == account && CurrentUser->FirstAccount())
        m_shell.SelectAccount(CurrentUser->FirstAccount());
    // Taken after SelectAccount, so only a change during the refill stops the success message.
    const TSessionGuard after;
    FillAccountLists();
    if (after.Same())
        ShowPrompt(tr("删除成功！"));
}

void TAccountsPage::btnRefreshAccountClick() {
    FillAccountLists();
}

void TAccountsPage::lvManageClick(QListWidget* sender) {
    ClearOtherAccountSelections(pgManagement->indexOf(sender));
}

void TAccountsPage::lvManageSelectItem() {
    ShowReauthorize();
    // Deleting is refused while the user has exactly one account in all.
    btnDeleteAccount->setEnabled(true);
    if (CurrentUser && CurrentUser->TotalAccountCount() == 1)
        btnDeleteAccount->setEnabled(false);
}

void TAccountsPage::ckbRememberLoginClick() {
    if (!ckbRememberLogin->isChecked()) {
        // Unchecking saves an empty user; checking saves the signed-in user's ID, or nothing when
        // there is none.
        SaveUser("");
        return;
    }
    if (CurrentUser)
        SaveUser(CurrentUser->ID);
}

} // namespace quillet
