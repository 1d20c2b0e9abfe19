#include "ui/Main.h"

#include "net/Cache_.h"
#include "net/web_connect.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/SignIn.h"
#include "service/User_Intf.h"
#include "ui/AccountsPage.h"
#include "ui/BuiltInPicture.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmLogin.h"
#include "ui/MyInfoPage.h"
#include "ui/NotifyPage.h"
#include "ui/OfflineMode.h"
#include "ui/PageTools.h"
#include "ui/PluginPage.h"
#include "ui/TimelinePage.h"
#include "widgets/MessageBox.h"
#include "widgets/NavBar.h"
#include "widgets/Translation.h"

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

// Resources of the static library are registered by name, outside any namespace.
static void InitUiResources() {
    Q_INIT_RESOURCE(quillet_ui);
}

namespace quillet {

namespace {

QString ConnectMessage(const std::string& url) {
    QString text = Translated(ConnectErrorFormat);
    return text.replace("%s", Q(url));
}

// A sign-in picture at the size it is drawn, made in the build; on a denser screen also the
// larger original, which the icon scales to the screen as before.
QIcon LoginIcon(const QString& picture) {
    QIcon icon(BuiltInPicture(QStringLiteral(":/quillet/%1-112.ppm").arg(picture)));
    if (qApp->devicePixelRatio() > 1)
        icon.addPixmap(BuiltInPicture(QStringLiteral(":/quillet/%1.png").arg(picture)));
    return icon;
}

} // namespace

// ---- waiting handlers ----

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
    setWindowTitle(tr("Quillet集成系统 Alpha 1.0"));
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
    Session().SetAfterWaits([this] { m_extraTabs->ReleaseClosedPages(); });
    m_offline = new TOfflineMode(*this);
    FormCreate();
}

TMainForm::~TMainForm() {
    if (TTimelinePage* timeline = TimelinePage.Peek())
        timeline->ReleaseDraft();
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
    } catch (const EConnectError&) {
        // The relay cannot be reached: what the cache keeps of the user is read meanwhile.
        if (self && session.Same())
            self->StartOffline(remembered, std::current_exception());
        return;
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
    // Signed in, the sign-in pictures are no place to start: the home page is.
    if (SignedIn)
        ShowPage(tabTimeline);
}

void TMainForm::StartOffline(const std::string& remembered, std::exception_ptr error) {
    if (!m_offline->Start(remembered)) {
        // Nothing kept (a first start): the sign-in page stays, with the reason.
        AppEventException(error);
        SetStatus(tr("无法连接服务器，也没有保存的账号：请稍后再登录。"), false);
        return;
    }
    AfterSignIn();
    if (SignedIn)
        ShowPage(tabTimeline);
}

bool TMainForm::Offline() const {
    return m_offline->Active();
}

bool TMainForm::Reconnect() {
    if (!Offline())
        return false;
    QPointer<TMainForm> self(this);
    SetStatus(tr("连接服务器……"), true);
    const bool back = m_offline->Reconnect();
    if (self && !back && Offline())
        ShowOfflineStatus();
    return back;
}

void TMainForm::ShowOfflineStatus() {
    SetStatus(tr("离线：连不上服务器，显示的是保存的时间线；点“刷新”再连接。"), false);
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
    lblStatusTips = new QLabel(tr("您还未登录"), pnlStatus);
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
    tabLogin = AddPage(tr("登录"));
    tabTimeline = AddPage(tr("主页"));
    tabManagement = AddPage(tr("管理"));
    tabExtra = AddPage(tr("扩展"));
    tabPluginMgr = AddPage(tr("应用管理"));
    tabPluginMgr->setObjectName("tabPluginMgr");
    tabNotify = AddPage(tr("消息"));
    tabMyInfo = AddPage(tr("个人信息"));
    tabLogin->layout()->addWidget(BuildLoginPage());
    m_extraTabs = new TExtraTabs(*this, tabExtra);
    tabExtra->layout()->addWidget(m_extraTabs);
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
    GifStatus->setAccessibleName(tr("忙"));
    GifStatusMovie = new QMovie(QStringLiteral(":/quillet/busy.gif"), QByteArray(), this);
    GifStatusMovie->setScaledSize(QSize(214, 14));
    GifStatus->setMovie(GifStatusMovie);
    GifStatus->hide();
    bottom->addWidget(StatusBar, 1);
    bottom->addWidget(GifStatus);
    root->addWidget(pnlStatusBar);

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

void TMainForm::ShowAccountHealth() {
    if (TAccountsPage* accounts = AccountsPage.Peek())
        accounts->ShowHealth();
    if (TTimelinePage* timeline = TimelinePage.Peek())
        timeline->ShowHealth();
}

void TMainForm::BuildPages() {
    for (QWidget* page : {tabTimeline, tabManagement, tabMyInfo, tabPluginMgr})
        BuildPage(page);
}

void TMainForm::AddShortcuts() {
    auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(refresh, &QShortcut::activated, this, Handler([this] {
                if (SignedIn)
                    TimelinePage->RefreshAsked();
            }));
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, Handler([this] {
                QTabWidget* tabs = m_extraTabs->pgExtra;
                if (PageControl->currentWidget() == tabExtra && tabs->count() > 0)
                    m_extraTabs->CloseExtraTab(tabs->currentIndex());
            }));
}

void TMainForm::BuildNavBar() {
    nbgrpAccounts = NavBar->AddGroup(tr("账户"));
    nbitemlogin = nbgrpAccounts->AddItem(tr("登录"), Handler([this] { nbitemloginClick(); }));
    nbitemmanage = nbgrpAccounts->AddItem(tr("管理"), Handler([this] { nbitemmanageClick(); }));
    nbgrpProCenter = NavBar->AddGroup(tr("个人中心"));
    nbitemtimeline =
        nbgrpProCenter->AddItem(tr("主页"), Handler([this] { nbitemtimelineClick(); }));
    nbitemNotify = nbgrpProCenter->AddItem(tr("消息"), Handler([this] { nbitemNotifyClick(); }));
    nbitemInfo = nbgrpProCenter->AddItem(tr("个人信息"), Handler([this] { nbitemInfoClick(); }));
    nbgrpApps = NavBar->AddGroup(tr("扩展应用"));
    nbitemPluginManage =
        nbgrpApps->AddItem(tr("应用管理"), Handler([this] { nbitemPluginManageClick(); }));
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
    // Four networks side by side fit the page at the window's first size.
    button->setFixedSize(112, 112);
    button->setIcon(LoginIcon(picture));
    button->setIconSize(QSize(112, 112));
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
    layout->setSpacing(16);
    layout->addStretch(1);
    LoginTwitter = AddLoginPicture(page, "LoginTwitter", QStringLiteral("twitter"),
                                   QStringLiteral("LoginTwitter"), atTwitter);
    LoginSina =
        AddLoginPicture(page, "LoginSina", tr("新浪微博"), QStringLiteral("LoginSina"), atSina);
    LoginFacebook = AddLoginPicture(page, "LoginFacebook", QStringLiteral("facebook"),
                                    QStringLiteral("LoginFacebook"), atFacebook);
    LoginBluesky = AddLoginPicture(page, "LoginBluesky", QStringLiteral("bluesky"),
                                   QStringLiteral("LoginBluesky"), atBluesky);
    layout->addStretch(1);
    return page;
}

QWidget* TMainForm::BuildTimelinePage() {
    auto* page = new TTimelinePage(*this);
    TimelinePage = page;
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
    if (TTimelinePage* timeline = TimelinePage.Peek())
        timeline->ReleaseDraft();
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
        if (!Offline()) {
            ShowWarning(ConnectMessage(e.URL));
            return;
        }
        const QString text = tr("离线：连不上服务器，这要等连上服务器才能做。");
        StatusBar->setText(text);
        ShowWarning(text);
    } catch (const EAccountExpiredError&) {
        ShowWarning(Translated(AccountExpiredMessage));
        if (self)
            self->SignOut();
    } catch (const ERateLimitError&) {
        ShowWarning(Translated(RateLimitMessage));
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
    TimelinePage->btnTimelineRefreshClick();
}

void TMainForm::nbitemNotifyClick() {
    ShowPage(tabNotify);
    nbitemNotify->SetCaption(tr("消息"));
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
        SetStatus(tr("登录未完成，没有添加账号。"), false);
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
        ShowPrompt(Translated(SignInSuccessText));
        return;
    case TSignInOutcome::soExistingUser:
        Session().SignIn(std::move(result.User));
        AfterSignIn();
        ShowPage(tabManagement);
        ShowPrompt(Translated(SignInSuccessText));
        return;
    case TSignInOutcome::soAccountAdded:
        AccountsPage->FillAccountLists();
        if (!session.Same())
            return;
        ShowPage(tabManagement);
        ShowPrompt(Translated(AccountAddedText));
        return;
    case TSignInOutcome::soOwned:
        ShowPrompt(Translated(AccountOwnedText));
        return;
    case TSignInOutcome::soRefused:
        return;
    }
}

bool TMainForm::FetchMissingProfiles(TUser& user) {
    const TSessionGuard session;
    for (int type = 0; type < AccountTypeCount; ++type) {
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
        SetStatus(tr("提交数据中……"), true);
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
    lblStatusTips->setText(tr("欢迎你"));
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
    m_extraTabs->CloseAll();
    if (TTimelinePage* timeline = TimelinePage.Peek())
        timeline->AccountChanged();
    if (PageControl->currentWidget() == tabTimeline)
        FillTimelineOnFirstShow();
    const bool notify = account->AccountType != atTwitter;
    nbitemNotify->setVisible(notify);
    // Offline, the quiet retry asks the relay; polling starts once it answers.
    m_notifyPage->StartPolling(notify && !Offline());
}

void TMainForm::SignOut() {
    if (TTimelinePage* timeline = TimelinePage.Peek())
        timeline->ReleaseDraft();
    m_offline->Stop();
    Session().SignOut();
    SignedIn = false;
    lblStatusTips->setText(tr("您还未登录"));
    ShowAccountName();
    // Pages not built yet hold nothing to clear.
    if (TTimelinePage* timeline = TimelinePage.Peek()) {
        timeline->TimelineViewer->ClearContexts();
        timeline->UserChanged();
    }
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
    nbitemlogin->SetCaption(signedIn ? tr("退出登录") : tr("登录"));
}

void TMainForm::RefreshAccountLists() {
    QPointer<TMainForm> self(this);
    SetStatus(tr("更新账户列表……"), true);
    AccountsPage->FillAccountLists();
    if (self && Offline())
        ShowOfflineStatus();
    else if (self)
        SetStatus(tr("更新成功！"), false);
}

void TMainForm::nbitemloginClick() {
    if (!SignedIn) {
        ShowPage(tabLogin);
        return;
    }
    const TSessionGuard session;
    if (ShowWarning(tr("确定要退出登录吗？"), MB_YESNO) != IDYES)
        return;
    if (session.Same())
        SignOut();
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

} // namespace quillet
