#pragma once

#include "core/Global.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "views/SNSView.h"
#include "views/ViewerFactory.h"
#include "widgets/Deferred.h"

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMovie;
class QPushButton;
class QTabWidget;

namespace quillet {

class TPluginPage;

class TAccount;
class TAccountsPage;
class TNavBar;
class TNavBarGroup;
class TNavBarItem;
class TMyInfoPage;
class TNotifyPage;
class TOfflineMode;
class TTimelinePage;
class TExtraTabs;
class TUser;

inline constexpr int MinimumFormWidth = 685;

// A control of a page that is built the first time it is needed: reaching for the control
// (through -> or as a pointer) builds its page. Peek() tells without building.
template <class T>
class TPagePart {
public:
    explicit TPagePart(std::function<void()> build) : m_build(std::move(build)) {}
    TPagePart(const TPagePart&) = delete;
    TPagePart& operator=(const TPagePart&) = delete;
    TPagePart& operator=(T* part) {
        m_part = part;
        return *this;
    }

    T* get() const {
        if (!m_part)
            m_build();
        return m_part;
    }
    T* operator->() const { return get(); }
    operator T*() const { return get(); }
    // The control, or null while its page has not been built.
    T* Peek() const { return m_part; }

private:
    std::function<void()> m_build;
    T* m_part = nullptr;
};

// The main window: navigation bar at the left, the signed-in account at the top, the status
// line with the busy animation at the bottom, and pages switched only through ShowPage. Only
// what the first paint shows is built with the window; the timeline, accounts, my-info and
// plug-in pages are built the first time they are shown or their controls are needed.
class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // ---- shell ----
    void ShowPage(QWidget* page);
    void SetStatus(const QString& text, bool busy);
    // A proposed outer width below MinimumFormWidth is refused; any height is accepted.
    bool FormCanResize(int newWidth, int newHeight) const;
    void AppEventException(std::exception_ptr error);
    void SetSkin(const QString& styleSheet);

    void lblAccountNameClick();
    void nbitemmanageClick();
    void nbitemtimelineClick();
    void nbitemNotifyClick();
    void nbitemInfoClick();
    void nbitemPluginManageClick();

    // ---- sign-in and accounts ----
    void LoginClick(QObject* sender);
    void HandleAuthorizationReply(const std::string& reply);
    void LoginLoading(bool loading);
    void AfterSignIn();
    void SelectAccount(TAccount* account);
    void SignOut();
    void SetSignedInNav(bool signedIn);
    void RefreshAccountLists();

    void nbitemloginClick();

    // ---- pages ----
    // The pages of tabNotify and tabExtra, built with the window.
    TNotifyPage& NotifyPage() const { return *m_notifyPage; }
    TExtraTabs& ExtraTabs() const { return *m_extraTabs; }
    // Builds every page not built yet, as if each had been visited (tests find controls by
    // name through it).
    Q_INVOKABLE void BuildPages();
    // Marks the expired and rate-limited accounts anew on the pages built so far.
    void ShowAccountHealth();

    bool SignedIn = false;

    // top line
    QWidget* pnlStatus;
    QLabel* lblStatusTips;
    QPushButton* lblAccountName;
    // navigation
    TNavBar* NavBar;
    TNavBarGroup* nbgrpAccounts;
    TNavBarGroup* nbgrpProCenter;
    TNavBarGroup* nbgrpApps;
    TNavBarItem* nbitemlogin;
    TNavBarItem* nbitemmanage;
    TNavBarItem* nbitemtimeline;
    TNavBarItem* nbitemNotify;
    TNavBarItem* nbitemInfo;
    TNavBarItem* nbitemPluginManage;
    // status line
    QWidget* pnlStatusBar;
    QLabel* StatusBar;
    QLabel* GifStatus;
    QMovie* GifStatusMovie;
    // pages
    QTabWidget* PageControl;
    QWidget* tabLogin;
    QWidget* tabTimeline;
    QWidget* tabManagement;
    QWidget* tabExtra;
    QWidget* tabPluginMgr;
    QWidget* tabNotify;
    QWidget* tabMyInfo;
    // sign-in page
    QPushButton* LoginTwitter;
    QPushButton* LoginSina;
    QPushButton* LoginFacebook;
    QPushButton* LoginBluesky;

    // Runs a handler from a signal; what it throws goes to the application's handler.
    static std::function<void()> Handler(std::function<void()> body);
    // The answer of a relay call on the current account; none when there is no account, or
    // the window or its account changed while it waited.
    std::optional<TRelayAnswer>
    AskRelay(const std::function<TRelayAnswer(TAccount& account)>& call);
    // Whether the relay answered the last try (a poll or an action).
    void NoteRelayReached(bool reached) { m_relayUnreachable = !reached; }
    bool RelayUnreachable() const { return m_relayUnreachable; }
    // Started without the relay: signed in from the cache, until the relay answers again.
    bool Offline() const;
    // Offline, asks the relay again; true when it answered and the user is signed in anew.
    bool Reconnect();
    // The status line's word that the timelines shown are the kept ones.
    void ShowOfflineStatus();

signals:
    // A notification poll added Count rows to the notification page's list.
    void NotificationsArrived(int count);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void BuildLayout();
    // Makes an empty page of PageControl; its contents are built by BuildPage.
    QWidget* AddPage(const QString& caption);
    // Builds the contents of Page unless they are built already.
    void BuildPage(QWidget* page);
    QWidget* BuildLoginPage();
    QWidget* BuildTimelinePage();
    QWidget* BuildManagementPage();
    QWidget* BuildMyInfoPage();
    QWidget* BuildPluginPage();
    void BuildNavBar();
    void AddShortcuts();
    QPushButton* AddLoginPicture(QWidget* page, const char* objectName, const QString& network,
                                 const QString& picture, TAccount_Type tag);
    // An account linked from an authorization reply has no profile yet (no name, no picture);
    // false when the window changed while they were fetched.
    bool FetchMissingProfiles(TUser& user);
    void ShowAccountName();
    // The refresh of a home page first shown since the account changed.
    void FillTimelineOnFirstShow();
    // The remembered user could not be loaded because the relay is unreachable (Error): signed
    // in from the cache, or left signed out with the reason when nothing is kept.
    void StartOffline(const std::string& remembered, std::exception_ptr error);

    // The pages built on demand, each the contents of its tab.
    TPagePart<TTimelinePage> TimelinePage{[this] { BuildPage(tabTimeline); }};
    TPagePart<TAccountsPage> AccountsPage{[this] { BuildPage(tabManagement); }};
    TPagePart<TMyInfoPage> MyInfoPage{[this] { BuildPage(tabMyInfo); }};
    TPagePart<TPluginPage> PluginPage{[this] { BuildPage(tabPluginMgr); }};
    TExtraTabs* m_extraTabs = nullptr;
    TNotifyPage* m_notifyPage = nullptr;
    TOfflineMode* m_offline = nullptr;
    // The relay could not be reached at the last try (a poll or an action); a later answer
    // clears it.
    bool m_relayUnreachable = false;
    // The session's generation when the home page was last filled on being shown.
    std::uint64_t m_timelineShownGeneration = 0;
    std::vector<QWidget*> m_builtPages;
    TExceptionHandler m_previousHandler;
};

} // namespace quillet
