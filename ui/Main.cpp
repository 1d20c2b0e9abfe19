#include "ui/Main.h"

#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "net/web_connect.h"
#include "platform/Graphic.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/SignIn.h"
#include "service/User_Intf.h"
#include "ui/AccountsPage.h"
#include "ui/Draft.h"
#include "ui/FrmLogin.h"
#include "ui/FrmRetweet.h"
#include "ui/InputFrame.h"
#include "ui/MyInfoPage.h"
#include "ui/NotifyPage.h"
#include "ui/PageTools.h"
#include "ui/PluginPage.h"
#include "ui/Refusal.h"
#include "views/CustomViewFrame.h"
#include "views/SNSView.h"
#include "views/TimelineFill.h"
#include "views/UserView.h"
#include "widgets/MessageBox.h"
#include "widgets/NavBar.h"
#include "widgets/RichView.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

// Resources of the static library are registered by name, outside any namespace.
static void InitUiResources() {
    Q_INIT_RESOURCE(quillet_ui);
}

namespace quillet {

namespace {

QString ConnectMessage(const std::string& url) {
    QString text = Q(ConnectErrorFormat);
    return text.replace("%s", Q(url));
}

} // namespace

// ---- waiting handlers ----

void TMainForm::ReleaseClosedPages() {
    std::vector<QPointer<QWidget>> pages;
    pages.swap(m_closedPages);
    for (const QPointer<QWidget>& page : pages)
        delete page.data();
}

std::function<void()> TMainForm::Handler(std::function<void()> body) {
    return [body = std::move(body)] {
        try {
            body();
        } catch (...) {
            HandleApplicationException(std::current_exception());
        }
    };
}

// ---- creation ----

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    InitUiResources();
    setObjectName("MainForm");
    setWindowTitle(QStringLiteral("Quillet集成系统 Alpha 1.0"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("WenQuanYi Micro Hei")});
    setFont(font);
    // The skin goes on before the widgets are made, so each is styled once, not twice.
    QFile skin(QStringLiteral(":/quillet/Skin.qss"));
    if (skin.open(QIODevice::ReadOnly))
        SetSkin(QString::fromUtf8(skin.readAll()));
    BuildLayout();
    resize(669, 516);
    move(0, 0);

    QPointer<TMainForm> self(this);
    m_previousHandler = SetApplicationExceptionHandler([self](std::exception_ptr error) {
        if (self)
            self->AppEventException(error);
    });
    Session().SetAfterWaits([this] { ReleaseClosedPages(); });
    FormCreate();
}

TMainForm::~TMainForm() {
    if (m_composerDraft)
        m_composerDraft->SetFile(QString());
    SetApplicationExceptionHandler(std::move(m_previousHandler));
    // Closing the window ends the session: handlers still waiting see the change and stop.
    Session().SetAfterWaits({});
    Session().SignOut();
}

void TMainForm::FormCreate() {
    SignOut();
    const std::string remembered = LoadUser();
    if (remembered.empty())
        return;
    const TClientSession::TWaitScope waiting;
    QPointer<TMainForm> self(this);
    const TSessionGuard session;
    std::unique_ptr<TUser> user;
    try {
        user = std::make_unique<TUser>(remembered);
    } catch (...) {
        // The window opens signed out all the same, with the reason shown.
        if (self)
            self->AppEventException(std::current_exception());
        return;
    }
    if (!session.Same())
        return;
    // A remembered user whose accounts are all gone cannot act: the window stays signed out.
    if (!user->FirstAccount())
        return;
    Session().SignIn(std::move(user));
    AfterSignIn();
}

void TMainForm::BuildLayout() {
    auto* root = new QVBoxLayout(this);
    // Only the width has a lower bound (FormCanResize); the window may be made as low as wanted.
    root->setSizeConstraint(QLayout::SetNoConstraint);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    pnlStatus = new QWidget(this);
    pnlStatus->setObjectName("pnlStatus");
    pnlStatus->setAttribute(Qt::WA_StyledBackground);
    pnlStatus->setFixedHeight(25);
    auto* top = new QHBoxLayout(pnlStatus);
    top->setContentsMargins(6, 0, 6, 0);
    top->addStretch(1);
    lblStatusTips = new QLabel(QStringLiteral("您还未登录"), pnlStatus);
    lblStatusTips->setObjectName("lblStatusTips");
    lblAccountName = new QPushButton(pnlStatus);
    lblAccountName->setObjectName("lblAccountName");
    lblAccountName->setFlat(true);
    lblAccountName->setCursor(Qt::PointingHandCursor);
    top->addWidget(lblStatusTips);
    top->addWidget(lblAccountName);
    connect(lblAccountName, &QPushButton::clicked, this,
            Handler([this] { lblAccountNameClick(); }));
    root->addWidget(pnlStatus);

    auto* middle = new QHBoxLayout;
    middle->setSpacing(0);
    NavBar = new TNavBar(this);
    NavBar->setFixedWidth(145);
    middle->addWidget(NavBar);
    BuildNavBar();

    PageControl = new QTabWidget(this);
    PageControl->setObjectName("PageControl");
    // The pages are switched by the navigation bar only: no tab is ever shown. Nor is it
    // focused: Tab would hand the focus to the hidden tab bar, fail, and stay where it was.
    PageControl->tabBar()->hide();
    PageControl->setFocusPolicy(Qt::NoFocus);
    PageControl->tabBar()->setFocusPolicy(Qt::NoFocus);
    // Only the sign-in page, shown first, and the cheap pages other handlers fill (extension
    // tabs, notifications) are built now; BuildPage builds the others when first needed.
    tabLogin = AddPage(QStringLiteral("登录"));
    tabTimeline = AddPage(QStringLiteral("主页"));
    tabManagement = AddPage(QStringLiteral("管理"));
    tabExtra = AddPage(QStringLiteral("扩展"));
    tabPluginMgr = AddPage(QStringLiteral("应用管理"));
    tabPluginMgr->setObjectName("tabPluginMgr");
    tabNotify = AddPage(QStringLiteral("消息"));
    tabMyInfo = AddPage(QStringLiteral("个人信息"));
    tabLogin->layout()->addWidget(BuildLoginPage());
    pgExtra = new QTabWidget(tabExtra);
    pgExtra->setTabsClosable(true);
    tabExtra->layout()->addWidget(pgExtra);
    connect(pgExtra, &QTabWidget::tabCloseRequested, this,
            [this](int index) { CloseExtraTab(index); });
    m_notifyPage = new TNotifyPage(*this, tabNotify);
    tabNotify->layout()->addWidget(m_notifyPage);
    connect(m_notifyPage, &TNotifyPage::NotificationsArrived, this,
            &TMainForm::NotificationsArrived);
    m_builtPages = {tabLogin, tabExtra, tabNotify};
    middle->addWidget(PageControl, 1);
    root->addLayout(middle, 1);

    pnlStatusBar = new QWidget(this);
    pnlStatusBar->setObjectName("pnlStatusBar");
    pnlStatusBar->setAttribute(Qt::WA_StyledBackground);
    pnlStatusBar->setFixedHeight(20);
    auto* bottom = new QHBoxLayout(pnlStatusBar);
    bottom->setContentsMargins(6, 0, 6, 0);
    StatusBar = new QLabel(pnlStatusBar);
    StatusBar->setObjectName("StatusBar");
    StatusBar->setTextFormat(Qt::PlainText); // may carry a relay's refusal text
    GifStatus = new QLabel(pnlStatusBar);
    GifStatus->setObjectName("GifStatus");
    GifStatus->setFixedSize(214, 14);
    GifStatus->setAccessibleName(QStringLiteral("忙"));
    GifStatusMovie = new QMovie(QStringLiteral(":/quillet/busy.gif"), QByteArray(), this);
    GifStatusMovie->setScaledSize(QSize(214, 14));
    GifStatus->setMovie(GifStatusMovie);
    GifStatus->hide();
    bottom->addWidget(StatusBar, 1);
    bottom->addWidget(GifStatus);
    root->addWidget(pnlStatusBar);

    OpenUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    AddShortcuts();
}

QWidget* TMainForm::AddPage(const QString& caption) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    PageControl->addTab(page, caption);
    return page;
}

void TMainForm::BuildPage(QWidget* page) {
    if (!page || std::find(m_builtPages.begin(), m_builtPages.end(), page) != m_builtPages.end())
        return;
    // Counted as built first: a builder that reaches for its own controls builds nothing twice.
    m_builtPages.push_back(page);
    QWidget* contents = page == tabTimeline     ? BuildTimelinePage()
                        : page == tabManagement ? BuildManagementPage()
                        : page == tabMyInfo     ? BuildMyInfoPage()
                        : page == tabPluginMgr  ? BuildPluginPage()
                                                : nullptr;
    if (!contents)
        return;
    page->layout()->addWidget(contents);
    // A page already on screen shows its new contents now; a hidden one shows them with itself.
    if (page->isVisible())
        contents->show();
}

TSNSButtonClick TMainForm::SNSButtonHandler() {
    return [this](TSNSViewer* sender, TreButtonTypeElement button, TNode* node) {
        Handler([=, this] { reTimelineSNSButtonClick(sender, button, node); })();
    };
}

TSNSLinkClick TMainForm::SNSLinkHandler() {
    return [this](TSNSViewer* sender, const std::string& category, const std::string& extra) {
        Handler([=, this] { TimelineViewerSNSLinkClick(sender, category, extra); })();
    };
}

void TMainForm::AddShortcuts() {
    pgExtra->setToolTip(QStringLiteral("Ctrl+W 关闭当前标签"));
    auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(refresh, &QShortcut::activated, this, Handler([this] {
                if (SignedIn)
                    btnTimelineRefreshClick();
            }));
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, Handler([this] {
                if (PageControl->currentWidget() == tabExtra && pgExtra->count() > 0)
                    CloseExtraTab(pgExtra->currentIndex());
            }));
}

void TMainForm::BuildNavBar() {
    nbgrpAccounts = NavBar->AddGroup(QStringLiteral("账户"));
    nbitemlogin =
        nbgrpAccounts->AddItem(QStringLiteral("登录"), Handler([this] { nbitemloginClick(); }));
    nbitemmanage =
        nbgrpAccounts->AddItem(QStringLiteral("管理"), Handler([this] { nbitemmanageClick(); }));
    nbgrpProCenter = NavBar->AddGroup(QStringLiteral("个人中心"));
    nbitemtimeline =
        nbgrpProCenter->AddItem(QStringLiteral("主页"), Handler([this] { nbitemtimelineClick(); }));
    nbitemNotify =
        nbgrpProCenter->AddItem(QStringLiteral("消息"), Handler([this] { nbitemNotifyClick(); }));
    nbitemInfo =
        nbgrpProCenter->AddItem(QStringLiteral("个人信息"), Handler([this] { nbitemInfoClick(); }));
    nbgrpApps = NavBar->AddGroup(QStringLiteral("扩展应用"));
    nbitemPluginManage = nbgrpApps->AddItem(QStringLiteral("应用管理"),
                                            Handler([this] { nbitemPluginManageClick(); }));
}

QPushButton* TMainForm::AddLoginPicture(QWidget* page, const char* objectName,
                                        const QString& network, const QString& picture,
                                        TAccount_Type tag) {
    // The picture with the network's name beneath it.
    auto* column = new QWidget(page);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* button = new QPushButton(column);
    button->setObjectName(objectName);
    button->setProperty("tag", int(tag));
    button->setFixedSize(150, 150);
    button->setIcon(QIcon(picture));
    button->setIconSize(QSize(150, 150));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(network);
    button->setToolTip(network);
    auto* caption = new QLabel(network, column);
    caption->setObjectName(QString::fromLatin1(objectName) + QStringLiteral("Caption"));
    caption->setAlignment(Qt::AlignHCenter);
    caption->setTextFormat(Qt::PlainText);
    layout->addWidget(button);
    layout->addWidget(caption);
    connect(button, &QPushButton::clicked, this, Handler([this, button] { LoginClick(button); }));
    page->layout()->addWidget(column);
    return button;
}

QWidget* TMainForm::BuildLoginPage() {
    auto* page = new QWidget;
    auto* layout = new QHBoxLayout(page);
    layout->setSpacing(24);
    layout->addStretch(1);
    LoginTwitter = AddLoginPicture(page, "LoginTwitter", QStringLiteral("twitter"),
                                   QStringLiteral(":/quillet/LoginTwitter.png"), atTwitter);
    LoginSina = AddLoginPicture(page, "LoginSina", QStringLiteral("新浪微博"),
                                QStringLiteral(":/quillet/LoginSina.png"), atSina);
    LoginFacebook = AddLoginPicture(page, "LoginFacebook", QStringLiteral("facebook"),
                                    QStringLiteral(":/quillet/LoginFacebook.png"), atFacebook);
    layout->addStretch(1);
    return page;
}

QWidget* TMainForm::BuildTimelinePage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* composer = new TFrameInput(page);
    frmUpdateStatus = composer;
    composer->setFixedHeight(167);
    m_composerDraft = new TDraft(composer->reUpdateStatus);
    layout->addWidget(composer);
    QWidget* tools = ToolPanel(page, 27);
    QPushButton* refresh = ToolButton(tools, QStringLiteral("刷新"));
    refresh->setToolTip(QStringLiteral("刷新（F5）"));
    btnTimelineRefresh = refresh;
    QPushButton* update = ToolButton(tools, QStringLiteral("发博"));
    btnUpdateStatus = update;
    static_cast<QHBoxLayout*>(tools->layout())->addStretch(1);
    layout->addWidget(tools);
    auto* timeline = new TSNSViewer(page);
    TimelineViewer = timeline;
    NameViews(timeline, QStringLiteral("主页"));
    timeline->OnSNSButtonClick = SNSButtonHandler();
    timeline->OnSNSLinkClick = SNSLinkHandler();
    layout->addWidget(timeline, 1);

    connect(refresh, &QPushButton::clicked, this, Handler([this] { btnTimelineRefreshClick(); }));
    connect(update, &QPushButton::clicked, this, Handler([this] { btnUpdateStatusClick(); }));
    connect(composer->btnUpdateStatusOK, &QPushButton::clicked, this,
            Handler([this] { frmUpdateStatusbtnUpdateStatusOKClick(); }));
    connect(composer->btnUpdateStatusCancel, &QPushButton::clicked, this,
            Handler([this] { frmUpdateStatusbtnUpdateStatusCancelClick(); }));
    ShowComposer(false);
    return page;
}

QWidget* TMainForm::BuildManagementPage() {
    auto* page = new TAccountsPage(*this);
    AccountsPage = page;
    return page;
}

QWidget* TMainForm::BuildMyInfoPage() {
    auto* page = new TMyInfoPage;
    MyInfoPage = page;
    return page;
}

QWidget* TMainForm::BuildPluginPage() {
    auto* page = new TPluginPage;
    PluginPage = page;
    connect(page, &TPluginPage::ShowPageRequested, this, [this] { ShowPage(tabPluginMgr); });
    return page;
}

// ---- shell ----

void TMainForm::SetSkin(const QString& styleSheet) {
    // On the application, so the dialogs and message boxes the window opens wear it too.
    qApp->setStyleSheet(styleSheet);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (m_composerDraft)
        m_composerDraft->SetFile(QString());
    // Closing releases the signed-in user; the configuration is written by the program's end.
    Session().SignOut();
    SignedIn = false;
    QWidget::closeEvent(event);
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The limit is on the outer width; the frame the window system adds is taken off.
    const int frame = frameGeometry().width() - width();
    setMinimumWidth(MinimumFormWidth - frame);
}

bool TMainForm::FormCanResize(int newWidth, int /*newHeight*/) const {
    return newWidth >= MinimumFormWidth;
}

void TMainForm::ShowPage(QWidget* page) {
    BuildPage(page);
    for (int i = PageControl->count() - 1; i >= 0; --i)
        PageControl->setTabVisible(i, false);
    const int index = PageControl->indexOf(page);
    PageControl->setTabVisible(index, true);
    PageControl->setCurrentIndex(index);
    // The home page is never an empty pane: shown first for an account, it is filled.
    if (page == tabTimeline)
        FillTimelineOnFirstShow();
}

void TMainForm::SetStatus(const QString& text, bool busy) {
    StatusBar->setText(text);
    StatusBar->setProperty("outage", false);
    if (busy) {
        GifStatus->show();
        GifStatusMovie->start();
    } else {
        GifStatusMovie->stop();
        GifStatus->hide();
    }
}

void TMainForm::AppEventException(std::exception_ptr error) {
    // Whatever was running has ended: the busy animation must not keep turning. The status
    // text stays as the failed action left it (a failed sign-in still reads as one).
    GifStatusMovie->stop();
    GifStatus->hide();
    QPointer<TMainForm> self(this);
    try {
        std::rethrow_exception(error);
    } catch (const EConnectError& e) {
        m_relayUnreachable = true;
        ShowWarning(ConnectMessage(e.URL));
    } catch (const EAccountExpiredError&) {
        ShowWarning(Q(AccountExpiredMessage));
        if (self)
            self->SignOut();
    } catch (const ERateLimitError&) {
        ShowWarning(Q(RateLimitMessage));
    } catch (...) {
        // Any other failure is dropped without a message; the window carries on.
    }
}

void TMainForm::lblAccountNameClick() {
    ShowPage(tabManagement);
}

void TMainForm::nbitemmanageClick() {
    ShowPage(tabManagement);
}

void TMainForm::nbitemtimelineClick() {
    ShowPage(tabTimeline);
}

void TMainForm::FillTimelineOnFirstShow() {
    if (!SignedIn || m_timelineShownGeneration == Session().Generation())
        return;
    m_timelineShownGeneration = Session().Generation();
    btnTimelineRefreshClick();
}

void TMainForm::nbitemNotifyClick() {
    ShowPage(tabNotify);
    nbitemNotify->SetCaption(QStringLiteral("消息"));
}

void TMainForm::nbitemInfoClick() {
    ShowPage(tabMyInfo);
}

void TMainForm::nbitemPluginManageClick() {
    PluginPage->nbitemPluginManageClick();
}

// ---- sign-in and accounts ----

void TMainForm::ShowAccountName() {
    const QString name = CurrentAccount ? Q(CurrentAccount->AccountInfo.ScreenName) : QString();
    lblAccountName->setText(name);
    lblAccountName->setAccessibleName(name);
    // Nothing to click while nobody is signed in.
    lblAccountName->setVisible(!name.isEmpty());
}

void TMainForm::LoginClick(QObject* sender) {
    const auto type = TAccount_Type(sender->property("tag").toInt());
    std::string reply;
    QPointer<TMainForm> self(this);
    const int result = OpenAuthorization(type, reply);
    if (!self)
        return;
    // A dialog closed before the end links nothing; the status line says so.
    if (result != 1) {
        SetStatus(QStringLiteral("登录未完成，没有添加账号。"), false);
        return;
    }
    HandleAuthorizationReply(reply);
}

void TMainForm::HandleAuthorizationReply(const std::string& reply) {
    const TClientSession::TWaitScope waiting;
    QPointer<TMainForm> self(this);
    const TSessionGuard session;
    const bool wasSignedIn = SignedIn;
    LoginLoading(true);
    TSignInResult result =
        quillet::HandleAuthorizationReply(reply, wasSignedIn ? CurrentUser : nullptr);
    if (!self)
        return;
    const bool linked = result.Outcome == TSignInOutcome::soNewUser ||
                        result.Outcome == TSignInOutcome::soAccountAdded;
    if (linked && session.Same()) {
        FetchMissingProfiles(result.User ? *result.User : *CurrentUser);
        if (!self)
            return;
    }
    LoginLoading(false);
    // Somebody signed in or out while the relay was asked: this reply no longer applies.
    if (!session.Same())
        return;
    switch (result.Outcome) {
    case TSignInOutcome::soNewUser:
        Session().SignIn(std::move(result.User));
        AfterSignIn();
        ShowPrompt(Q(SignInSuccessText));
        return;
    case TSignInOutcome::soExistingUser:
        Session().SignIn(std::move(result.User));
        AfterSignIn();
        ShowPage(tabManagement);
        ShowPrompt(Q(SignInSuccessText));
        return;
    case TSignInOutcome::soAccountAdded:
        AccountsPage->FillAccountLists();
        if (!session.Same())
            return;
        ShowPage(tabManagement);
        ShowPrompt(Q(AccountAddedText));
        return;
    case TSignInOutcome::soOwned:
        ShowPrompt(Q(AccountOwnedText));
        return;
    case TSignInOutcome::soRefused:
        return;
    }
}

bool TMainForm::FetchMissingProfiles(TUser& user) {
    const TSessionGuard session;
    for (int type = 0; type < 3; ++type) {
        for (int position = 0; position < user.AccountCount(TAccount_Type(type)); ++position) {
            TAccount* account = user.GetAccount(TAccount_Type(type), position);
            if (!account->AccountInfo.Id.empty())
                continue;
            account->FetchProfile();
            if (!session.Same())
                return false;
        }
    }
    return true;
}

void TMainForm::LoginLoading(bool loading) {
    if (loading)
        SetStatus(QStringLiteral("提交数据中……"), true);
    else
        SetStatus(QString(), false);
}

void TMainForm::AfterSignIn() {
    TAccount* first = CurrentUser ? CurrentUser->FirstAccount() : nullptr;
    // A user without an account has nothing to act through: the window stays signed out.
    if (!first) {
        SignOut();
        return;
    }
    SignedIn = true;
    SelectAccount(first);
    Cache().SetUserID(CurrentUser->ID);
    Cache().SetAccountType(first->AccountType);
    Cache().SetAccountName(first->AccountName);
    lblStatusTips->setText(QStringLiteral("欢迎你"));
    SetSignedInNav(true);
    QPointer<TMainForm> self(this);
    RunDeferred([self] {
        if (self && self->SignedIn)
            self->RefreshAccountLists();
    });
}

void TMainForm::SelectAccount(TAccount* account) {
    Session().SelectAccount(account);
    Cache().SetAccountType(account->AccountType);
    Cache().SetAccountName(account->AccountName);
    ShowAccountName();
    for (int i = pgExtra->count() - 1; i >= 0; --i)
        RetireExtraPage(pgExtra->widget(i));
    if (TSNSViewer* timeline = TimelineViewer.Peek())
        timeline->ClearContexts();
    // An open composer goes on with the new account's draft.
    if (frmUpdateStatus.Peek() && !frmUpdateStatus->isHidden())
        ShowComposer(true);
    if (PageControl->currentWidget() == tabTimeline)
        FillTimelineOnFirstShow();
    const bool notify = account->AccountType != atTwitter;
    nbitemNotify->setVisible(notify);
    m_notifyPage->StartPolling(notify);
}

void TMainForm::SignOut() {
    if (m_composerDraft)
        m_composerDraft->SetFile(QString());
    Session().SignOut();
    SignedIn = false;
    lblStatusTips->setText(QStringLiteral("您还未登录"));
    ShowAccountName();
    // Pages not built yet hold nothing to clear.
    if (TSNSViewer* timeline = TimelineViewer.Peek())
        timeline->ClearContexts();
    SetSignedInNav(false);
    if (TMyInfoPage* info = MyInfoPage.Peek())
        info->Clear();
    if (TAccountsPage* accounts = AccountsPage.Peek())
        accounts->ClearAccountLists();
    m_notifyPage->StopPolling();
    ShowPage(tabLogin);
}

void TMainForm::SetSignedInNav(bool signedIn) {
    nbgrpProCenter->setVisible(signedIn);
    nbgrpApps->setVisible(signedIn);
    nbitemmanage->setVisible(signedIn);
    nbitemlogin->SetCaption(signedIn ? QStringLiteral("退出登录") : QStringLiteral("登录"));
}

void TMainForm::RefreshAccountLists() {
    QPointer<TMainForm> self(this);
    SetStatus(QStringLiteral("更新账户列表……"), true);
    AccountsPage->FillAccountLists();
    if (self)
        SetStatus(QStringLiteral("更新成功！"), false);
}

void TMainForm::nbitemloginClick() {
    if (!SignedIn) {
        ShowPage(tabLogin);
        return;
    }
    const TSessionGuard session;
    if (ShowWarning(QStringLiteral("确定要退出登录吗？"), MB_YESNO) != IDYES)
        return;
    if (session.Same())
        SignOut();
}

// ---- timeline and composer ----

void TMainForm::ShowComposer(bool visible) {
    btnUpdateStatus->setVisible(!visible);
    frmUpdateStatus->setVisible(visible);
    // What was typed is written out before the editor is emptied or given another account.
    m_composerDraft->SetFile(QString());
    if (!visible)
        return;
    frmUpdateStatus->MaxCount =
        CurrentAccount ? AccountTextLimits[CurrentAccount->AccountType] : AccountTextLimits[atSina];
    frmUpdateStatus->ResetInput();
    if (!CurrentUser || !CurrentAccount)
        return;
    m_composerDraft->SetFile(DraftPath(CurrentUser->ID, CurrentAccount->AccountType,
                                       CurrentAccount->AccountName, QStringLiteral("status")));
    const QString saved = m_composerDraft->Load();
    if (!saved.isEmpty())
        frmUpdateStatus->reUpdateStatus->setPlainText(saved);
}

void TMainForm::btnUpdateStatusClick() {
    ShowComposer(true);
}

void TMainForm::frmUpdateStatusbtnUpdateStatusCancelClick() {
    // Cancel is a deliberate act: the text goes, and so does its draft.
    m_composerDraft->Clear();
    frmUpdateStatus->ResetInput();
    ShowComposer(false);
}

void TMainForm::frmUpdateStatusbtnUpdateStatusOKClick() {
    TAccount* account = CurrentAccount;
    if (!account)
        return;
    if (!frmUpdateStatus->CheckLength(account->AccountType))
        return;
    const QString text = frmUpdateStatus->Text();
    const TClientSession::TWaitScope waiting;
    const TSessionGuard session;
    const TPostOutcome outcome = PostStatus(*account, text.toStdString());
    if (!session.Same() || !PostTaken(outcome))
        return;
    m_composerDraft->Clear();
    ShowPrompt(QStringLiteral("发表成功！"));
    if (!session.Same())
        return;
    const std::unique_ptr<TSNSContext> context = MakeStatusContext(*outcome.Reply);
    context->AccountType = account->AccountType;
    TimelineViewer->AddContext(*context);
}

void TMainForm::btnTimelineRefreshClick() {
    QPointer<TMainForm> self(this);
    RunDeferred([self] {
        if (self)
            self->RefreshTimeline();
    });
}

void TMainForm::RefreshTimeline() {
    // A second refresh while one waits would add the same rows twice.
    if (m_refreshingTimeline)
        return;
    const TClientSession::TWaitScope waiting;
    QPointer<TMainForm> self(this);
    m_refreshingTimeline = true;
    SetStatus(QStringLiteral("更新时间线……"), true);
    // Read before the fill: a fresh stored timeline is served without asking the relay.
    const bool cached = Cache().PublicTimelineFresh();
    bool answered = false;
    try {
        answered = FillHomeTimeline(*TimelineViewer);
    } catch (...) {
        if (self)
            self->m_refreshingTimeline = false;
        throw;
    }
    if (!self)
        return;
    m_refreshingTimeline = false;
    if (!answered) {
        // A refusal is not kept: the next refresh asks again.
        if (CurrentAccount)
            Cache().DropPublicTimeline(CurrentAccount->AccountType, CurrentAccount->AccountName);
        SetStatus(QStringLiteral("刷新失败：服务器没有给出时间线。"), false);
        return;
    }
    if (!cached)
        m_relayUnreachable = false;
    SetStatus(cached && m_relayUnreachable
                  ? QStringLiteral("无法连接服务器：显示的是5分钟内保存的时间线。")
                  : QStringLiteral("更新成功！"),
              false);
}

// ---- extension tabs ----

std::optional<TRelayAnswer>
TMainForm::AskRelay(const std::function<TRelayAnswer(TAccount& account)>& call) {
    TAccount* account = CurrentAccount;
    if (!account)
        return std::nullopt;
    const TClientSession::TWaitScope waiting;
    const TSessionGuard session;
    TRelayAnswer answer = call(*account);
    if (!session.Same())
        return std::nullopt;
    return answer;
}

TCustomViewerFrame* TMainForm::OpenExtraTab(TViewerKind kind, const QString& caption,
                                            const TNode* node, const QString& name) {
    for (int i = 0; i < pgExtra->count(); ++i) {
        QWidget* page = pgExtra->widget(i);
        if (page->objectName() != name)
            continue;
        pgExtra->setCurrentIndex(i);
        return page->findChild<TCustomViewerFrame*>(QString(), Qt::FindDirectChildrenOnly);
    }
    // A profile frame asks the relay while it is built: it is built on a sheet of its own, so
    // a sign-out or an account switch meanwhile cannot take the half-built frame away.
    auto sheet = std::make_unique<QWidget>();
    sheet->setObjectName(name);
    auto* layout = new QVBoxLayout(sheet.get());
    layout->setContentsMargins(0, 0, 0, 0);
    const TSessionGuard session;
    TCustomViewerFrame* frame = CreateViewer(sheet.get(), kind, node);
    if (!session.Same())
        return nullptr;
    // Another click may have opened the same tab while this one was built.
    for (int i = 0; i < pgExtra->count(); ++i) {
        if (pgExtra->widget(i)->objectName() == name) {
            pgExtra->setCurrentIndex(i);
            return pgExtra->widget(i)->findChild<TCustomViewerFrame*>(QString(),
                                                                      Qt::FindDirectChildrenOnly);
        }
    }
    layout->addWidget(frame);
    NameViews(frame, caption);
    frame->SkinFrame->setStyleSheet(qApp->styleSheet());
    const int index = pgExtra->addTab(sheet.release(), caption);
    pgExtra->setTabToolTip(index, caption + QStringLiteral("（Ctrl+W 关闭）"));
    pgExtra->setCurrentIndex(index);
    return frame;
}

void TMainForm::CloseExtraTab(int index) {
    QWidget* page = pgExtra->widget(index);
    if (!page)
        return;
    RetireExtraPage(page);
    pgExtraAfterClose();
}

void TMainForm::RetireExtraPage(QWidget* page) {
    pgExtra->removeTab(pgExtra->indexOf(page));
    page->hide();
    // A handler started from this page may still wait for the relay, with the page's viewer
    // on its stack: the page goes once no handler waits.
    if (!Session().Waiting()) {
        delete page;
        return;
    }
    m_closedPages.emplace_back(page);
}

void TMainForm::pgExtraAfterClose() {
    if (pgExtra->count() == 0)
        ShowPage(tabTimeline);
}

void TMainForm::reTimelineSNSButtonClick(TSNSViewer* /*sender*/, TreButtonTypeElement buttonType,
                                         TNode* node) {
    if (!node)
        return;
    if (buttonType == btComment) {
        // The viewer may drop its rows while the relay is asked: keep a copy of the status.
        TNodeDict status;
        status.Assign(*node);
        OpenCommentTab(status, TextAt(&status, "id"), QString());
        return;
    }
    if (buttonType == btRetweet)
        ShowRetweetForm(Q(TextAt(DictAt(node, "text"), "text")), TextAt(node, "id"));
}

void TMainForm::OpenCommentTab(const TNode& fallback, const std::string& statusID,
                               const QString& name) {
    const std::optional<TRelayAnswer> answer =
        AskRelay([&statusID](TAccount& account) { return Comments(account, statusID); });
    if (!answer)
        return;
    const TNode* shown = answer->Reply.get();
    if (answer->Refused) {
        // "None": the relay has no fresh thread; the status as the caller has it is shown.
        if (answer->Refusal != "None") {
            ShowWarning(RefusalMessage(answer->Refusal));
            return;
        }
        shown = &fallback;
    }
    const QString caption =
        Q(TextAt(DictAt(shown, "user"), "screen_name")) + QStringLiteral("的微博");
    ShowPage(tabExtra);
    OpenExtraTab(vkComment, caption, shown,
                 name.isEmpty() ? Q("comment_" + TextAt(shown, "id")) : name);
}

void TMainForm::ShowRetweetForm(const QString& text, const std::string& statusID) {
    // Accounts signed out while the dialog is open stay alive until it closes.
    const TClientSession::TWaitScope waiting;
    // Owned here rather than by the window: the window may go while the dialog is open.
    auto form = std::make_unique<TRetweetForm>();
    form->SetSkin(qApp->styleSheet());
    form->SetText(text);
    form->OpenDraft(statusID);
    form->exec();
}

void TMainForm::TimelineViewerSNSLinkClick(TSNSViewer* sender, const std::string& category,
                                           const std::string& extra) {
    if (category == "url") {
        OpenStatusLink(extra, sender ? sender->ClickedLinkText() : std::string(), OpenUrl);
        return;
    }
    ShowPage(tabExtra);
    if (category == "mention") {
        const bool sina = CurrentAccount && CurrentAccount->AccountType == atSina;
        OpenProfile(sina ? "screen_name" : "ID", extra, true);
        return;
    }
    // The buttons of a profile opened from a status header work as well as from a mention.
    if (category == "header")
        OpenProfile("ID", extra, true);
}

void TMainForm::OpenProfile(const std::string& key, const std::string& value, bool connectButtons) {
    QPointer<TMainForm> self(this);
    const std::optional<TRelayAnswer> answer =
        AskRelay([&key, &value](TAccount& account) { return UserProfile(account, key, value); });
    if (!answer)
        return;
    // A refusal is no profile: the window says why, no empty tab opens.
    if (answer->Refused) {
        ShowWarning(RefusalMessage(answer->Refusal));
        return;
    }
    const TNodeDict* reply = answer->Reply.get();
    const QString name = Q("user_" + TextAt(reply, "id"));
    const QString caption = Q(TextAt(reply, "screen_name"));
    auto* profile = qobject_cast<TUserViewer*>(OpenExtraTab(vkUser, caption, reply, name));
    if (!self || !profile)
        return;
    TSNSViewer* timeline = profile->TimelineViewer;
    timeline->OnSNSLinkClick = SNSLinkHandler();
    if (connectButtons)
        timeline->OnSNSButtonClick = SNSButtonHandler();
}

} // namespace quillet
