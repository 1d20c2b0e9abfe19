/*
 * Tests the sign-in dialog TLoginForm, the OpenAuthorization entry point and the TIECache walker,
 * using a fake browser and a fake browser cache in place of real ones. The fixture swaps in the
 * fake browser factory, cache store and message pump in SetUp, points the relay globals at test
 * hosts, and restores the saved factory, store and pump in TearDown. Each Open keeps the fake
 * browser the new dialog created, and the test drives the dialog by loading pages into that
 * browser. The tests cover which pages close the dialog with their text, error replies, PIN
 * handling, services that replace the dialog, the Facebook cache purge, and dialogs closed
 * mid-read; the last group walks the fake cache.
 */
#include "ui/FrmLogin.h"

#include "core/Global.h"
#include "tests/relay/FakeNetwork.h"
#include "tests/support/RelayProcess.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/ScriptedServer.h"
#include "tests/ui/LoginTestSupport.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utility>

using namespace quillet;
using namespace quillet::test;

namespace {

// A page at this address, with or without a query, and with a non-empty reply, accepts the dialog
// and becomes its ReplyText; OtherPagesAndEmptyBodiesDoNothing shows the comparison is otherwise
// exact.
const QString LandingURL = "http://relay.test/user/login";
// Installed as TwitterAuthorizeURL; a page here is searched for a PIN in its HTML.
// TwitterPageWithoutPinDoesNothing shows that an eight-digit code and an upper-case CODE tag are
// not taken.
const QString PinPageURL = "https://api.twitter.com/oauth/authorize";
// A success body: the dialog stores it verbatim, so tests compare ReplyText with it character for
// character.
const QString LandingReply = "<result type=\"dict\"><account_name type=\"str\">demo</account_name>"
                             "<access_token type=\"str\">t0k3n</access_token></result>";

// Every dialog here gets a fake browser and a fake cache; the relay addresses are test ones.
class LoginFormTest : public ::testing::Test {
protected:
    // The pump is set first and cleared last in TearDown. The event log and the last browser are
    // cleared so a test sees only the events and browser of its own dialogs.
    void SetUp() override {
        SetMessagePump(&m_pump);
        // The previous factory and store are kept so TearDown can put them back.
        m_oldFactory = SetBrowserFactory(FakeBrowserFactory());
        m_oldStore = SetBrowserCacheStore(&Cache);
        EventLog().clear();
        LastFakeBrowser() = nullptr;
        // These globals outlive a test, and several tests overwrite IntfTwitterURL, so every SetUp
        // resets all of them.
        UserLoginURL = LandingURL.toStdString();
        TwitterAuthorizeURL = PinPageURL.toStdString();
        IntfSinaURL = "http://relay.test/intf/sina";
        IntfTwitterURL = "http://relay.test/intf/twitter";
        IntfFacebookURL = "http://relay.test/intf/facebook";
        IntfBlueskyURL = "http://relay.test/intf/bluesky";
        // Five entries: two cookies, one visited page and two plain addresses. Walk counts them as
        // 5 under spAll, 2 under spCookies, 1 under spHistory and 2 under spUrl.
        Cache.Contents = {{"Cookie:.facebook.com/", 0x100000},
                          {"Cookie:.weibo.com/", 0x100000},
                          {"Visited:https://www.facebook.com/login", 0x200000},
                          {"https://www.facebook.com/favicon.ico", 0x1},
                          {"https://api.twitter.com/oauth/authorize", 0x1}};
    }
    // Restores in reverse order of SetUp.
    void TearDown() override {
        SetBrowserCacheStore(m_oldStore);
        SetBrowserFactory(m_oldFactory);
        SetMessagePump(nullptr);
    }

    // The dialog creates its browser while it is constructed, so LastFakeBrowser is read right
    // after. A later Open replaces the browser that Browser() returns, which is why
    // APinOnAnUnknownPageIsTypedByHand opens Sina's dialog before Twitter's.
    std::unique_ptr<TLoginForm> Open(const std::string& start) {
        auto form = std::make_unique<TLoginForm>(nullptr, start);
        m_browser = LastFakeBrowser();
        return form;
    }
    // Valid only after Open; before that the pointer is null.
    FakeBrowser& Browser() { return *m_browser; }

    // Public so tests can preset Contents and check Deleted.
    FakeCacheStore Cache;

private:
    TQtMessagePump m_pump;
    TBrowserFactory m_oldFactory;
    TBrowserCacheStore* m_oldStore = nullptr;
    FakeBrowser* m_browser = nullptr;
};

// The status panel is hidden yet already holds its text. The only navigation is to the start
// address.
TEST_F(LoginFormTest, WindowAtStart) {
    auto form = Open("http://relay.test/intf/sina/oauth");
    EXPECT_EQ(form->windowTitle(), "登录");
    EXPECT_EQ(form->size(), QSize(516, 378));
    EXPECT_TRUE(form->StatusPanel->isHidden());
    EXPECT_EQ(form->StatusPanel->text(), "糟糕！服务器连接不上…请您重新登录吧！");
    EXPECT_EQ(form->StartURL, "http://relay.test/intf/sina/oauth");
    EXPECT_EQ(Browser().Navigations, std::vector<QString>{"http://relay.test/intf/sina/oauth"});
}

// Both the bare landing address and one with a query must accept the dialog with the same text and
// leave the panel hidden.
TEST_F(LoginFormTest, LandingPageClosesWithItsText) {
    for (const QString& url : {LandingURL, LandingURL + "?code=0123abcd&x=1"}) {
        SCOPED_TRACE(url.toStdString());
        auto form = Open("http://relay.test/intf/sina/oauth");
        Browser().Load(url, LandingReply);
        EXPECT_EQ(form->result(), QDialog::Accepted);
        EXPECT_EQ(form->ReplyText, LandingReply.toStdString());
        EXPECT_TRUE(form->StatusPanel->isHidden());
    }
}

TEST_F(LoginFormTest, OtherPagesAndEmptyBodiesDoNothing) {
    struct Case {
        QString url;
        std::optional<QString> text;
    };
    // The text is optional because Load takes an optional body; a missing body is covered by
    // PageWithoutDocumentReachesTheApplicationHandler.
    const std::vector<Case> cases = {
        {LandingURL, ""},                                   // empty body: wait for the next page
        {"http://relay.test/USER/login", LandingReply},     // the address is compared exactly
        {"http://relay.test/user/login/x", LandingReply},   // only the query is cut off
        {"http://relay.test/intf/sina/oauth", LandingReply} // the sign-in form itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        auto form = Open("http://relay.test/intf/sina/oauth");
        Browser().Load(c.url, c.text);
        EXPECT_NE(form->result(), QDialog::Accepted);
        EXPECT_TRUE(form->ReplyText.empty());
        EXPECT_TRUE(form->StatusPanel->isHidden());
        // A page that is ignored causes no reload: the start navigation stays the only one.
        EXPECT_EQ(Browser().Navigations.size(), 1u);
    }
}

// A reply holding an _error key shows the panel, keeps ReplyText empty and navigates to the start
// address a second time.
TEST_F(LoginFormTest, ErrorReplyShowsThePanelAndReopensTheStartPage) {
    auto form = Open("http://relay.test/intf/sina/oauth");
    const QString error = "<result type=\"dict\"><_error type=\"str\">no</_error></result>";
    Browser().Load(LandingURL + "?code=1", error);
    EXPECT_NE(form->result(), QDialog::Accepted);
    EXPECT_TRUE(form->ReplyText.empty());
    EXPECT_FALSE(form->StatusPanel->isHidden());
    EXPECT_EQ(Browser().Navigations, (std::vector<QString>{"http://relay.test/intf/sina/oauth",
                                                           "http://relay.test/intf/sina/oauth"}));
    // The panel stays while the user tries again; a good landing page then closes the dialog.
    Browser().Load("http://relay.test/intf/sina/oauth", "Sign in");
    EXPECT_FALSE(form->StatusPanel->isHidden());
    Browser().Load(LandingURL, LandingReply);
    EXPECT_EQ(form->result(), QDialog::Accepted);
}

// Each HTML here lacks a usable PIN, so the dialog stays open with its panel hidden. The body text
// passed is empty, so only the HTML could carry a PIN.
TEST_F(LoginFormTest, TwitterPageWithoutPinDoesNothing) {
    auto form = Open("http://relay.test/intf/twitter/oauth");
    for (const QString& html : {QString("<body><form>Sign in</form></body>"),
                                QString("<body><code>12345678</code></body>"),
                                QString("<body><CODE>1234567</CODE></body>")}) {
        Browser().Load(PinPageURL + "?oauth_token=abc", "", html);
        EXPECT_NE(form->result(), QDialog::Accepted);
        EXPECT_TRUE(form->StatusPanel->isHidden());
    }
}

// The scripted relay answers one request with the landing reply. IntfTwitterURL is pointed at it,
// so the dialog's callback goes there.
TEST_F(LoginFormTest, TwitterPinGoesToTheRelayAndItsReplyClosesTheDialog) {
    ScriptedServer relay;
    relay.Push({200, LandingReply.toStdString()});
    IntfTwitterURL = relay.Url("/intf/twitter");
    auto form = Open(IntfTwitterURL + "/oauth");
    Browser().Load(PinPageURL, "", "<body><p><code>7654321</code></p></body>");
    // The PIN travels in the body, never in the address a proxy would log.
    EXPECT_EQ(relay.Targets(), std::vector<std::string>{"/intf/twitter/callback"});
    // The PIN is sent as the form body pincode=7654321; the target holds no query.
    EXPECT_EQ(relay.Bodies(), std::vector<std::string>{"pincode=7654321"});
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(form->ReplyText, LandingReply.toStdString());
}

// A PIN on a page the dialog does not know by its address (another authorization page): a
// field to type it appears; what is typed goes to the relay, and its reply closes the dialog.
TEST_F(LoginFormTest, APinOnAnUnknownPageIsTypedByHand) {
    // Captures each warning text and answers IDOK, so nothing blocks.
    std::vector<QString> warned;
    const auto oldBox = SetMessageBoxService([&](const QString& text, const QString&, int) {
        warned.push_back(text);
        return IDOK;
    });
    ScriptedServer relay;
    relay.Push({200, LandingReply.toStdString()});
    IntfTwitterURL = relay.Url("/intf/twitter");
    const QString elsewhere = "https://elsewhere.test/authorize?oauth_token=abc";
    const QString pinHtml = "<body><p>Enter this PIN <code>7654321</code></p></body>";

    // Sina's dialog has no PIN to take.
    auto sina = Open("http://relay.test/intf/sina/oauth");
    // The Sina dialog ignores a PIN even on an unknown page: its PIN field stays hidden.
    Browser().Load(elsewhere, "", pinHtml);
    EXPECT_TRUE(sina->PinPanel->isHidden());

    auto form = Open(IntfTwitterURL + "/oauth");
    EXPECT_TRUE(form->PinPanel->isHidden());
    // The same unknown page without a code keeps the field hidden; only the page holding the code
    // shows it.
    Browser().Load(elsewhere, "", "<body><form>Sign in</form></body>");
    EXPECT_TRUE(form->PinPanel->isHidden());
    Browser().Load(elsewhere, "", pinHtml);
    EXPECT_FALSE(form->PinPanel->isHidden());
    EXPECT_EQ(form->edtPin->accessibleName(), "PIN码");
    EXPECT_TRUE(relay.Targets().empty());

    // Five digits are refused with a warning and nothing is sent to the relay.
    form->edtPin->setText("76543");
    form->btnPin->click();
    EXPECT_EQ(warned, std::vector<QString>{"请输入页面上显示的7位数字PIN码。"});
    EXPECT_TRUE(relay.Targets().empty());

    // The leading space is dropped and the seven digits are accepted, giving the same body as the
    // automatic path.
    form->edtPin->setText(" 7654321");
    form->btnPin->click();
    EXPECT_EQ(relay.Targets(), std::vector<std::string>{"/intf/twitter/callback"});
    EXPECT_EQ(relay.Bodies(), std::vector<std::string>{"pincode=7654321"});
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(form->ReplyText, LandingReply.toStdString());
    SetMessageBoxService(oldBox);
}

// The relay process rejects this PIN, so the dialog shows its panel and its last navigation is
// back to the Twitter start address.
TEST_F(LoginFormTest, WrongPinAtTheRealRelayShowsThePanel) {
    RelayProcess relay(RelayOptions());
    IntfTwitterURL = relay.BaseUrl() + "/intf/twitter";
    auto form = Open(IntfTwitterURL + "/oauth");
    Browser().Load(PinPageURL, "", "<body><code>0000000</code></body>");
    EXPECT_NE(form->result(), QDialog::Accepted);
    EXPECT_FALSE(form->StatusPanel->isHidden());
    EXPECT_EQ(Browser().Navigations.back().toStdString(), IntfTwitterURL + "/oauth");
}

// The dialog service replaces exec. It records where the dialog first navigated, loads the landing
// page and returns the result, so OpenAuthorization returns 1 and fills reply.
TEST_F(LoginFormTest, OpenAuthorizationStartsAtTheNetworksEntryAndReturnsTheResult) {
    struct Case {
        TAccount_Type type;
        std::string start;
    };
    for (const Case& c : {Case{atSina, "http://relay.test/intf/sina/oauth"},
                          Case{atTwitter, "http://relay.test/intf/twitter/oauth"},
                          Case{atFacebook, "http://relay.test/intf/facebook/oauth"},
                          Case{atBluesky, "http://relay.test/intf/bluesky/oauth"}}) {
        SCOPED_TRACE(c.start);
        std::vector<QString> started;
        const auto old = SetDialogService([&](QDialog& dialog) {
            started = LastFakeBrowser()->Navigations;
            LastFakeBrowser()->Load(LandingURL, LandingReply);
            return dialog.result();
        });
        // Seeded with a sentinel so that the check below proves the reply was overwritten.
        std::string reply = "unchanged";
        EXPECT_EQ(OpenAuthorization(c.type, reply), 1);
        EXPECT_EQ(reply, LandingReply.toStdString());
        EXPECT_EQ(started, std::vector<QString>{QString::fromStdString(c.start)});
        SetDialogService(old);
    }
}

// Weibo's and X's sign-in pages, approving at once, and their token endpoints.
FakeReply RealNetwork(const FakeRequest& r) {
    // Both networks' authorize pages approve at once. They redirect to redirect_uri with code c0de
    // and the state echoed back URL-encoded, so the relay receives its own state.
    if (r.path == "/oauth2/authorize" || r.path == "/i/oauth2/authorize") {
        FakeReply back(302);
        back.headers.emplace_back("Location", r.Param("redirect_uri") + "?code=c0de&state=" +
                                                  UrlEncode(r.Param("state")));
        return back;
    }
    // The token and user endpoints serve stored fixtures; every other path gets 404.
    if (r.path == "/oauth2/access_token") {
        return {200, ReadFixture("sina/access_token.json")};
    }
    if (r.path == "/x/2/oauth2/token") {
        return {200, ReadFixture("twitter/token.json")};
    }
    if (r.path == "/x/2/users/me") {
        return {200, ReadFixture("twitter/users_me.json")};
    }
    return {404, "{}"};
}

// The relay is given a networks file with real adapters whose API and auth bases point at the fake
// network, and whose callbacks name relay.example. The file is made readable and writable by its
// owner only.
TEST_F(LoginFormTest, RealNetworksSignInsEndOnTheSamePagesAsTheSandboxs) {
    FakeNetwork network(RealNetwork);
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/networks.conf";
    const std::string fake = network.Url();
    std::ofstream(path) << "[sina]\nadapter = real\nclient_id = a\nclient_secret = s\n"
                        << "callback = http://relay.example/intf/sina/callback\napi_base = " << fake
                        << "/2/\nauth_base = " << fake << "\nshare_url = http://q.example/\n"
                        << "[twitter]\nadapter = real\nclient_id = x\n"
                        << "callback = http://relay.example/intf/twitter/callback\napi_base = "
                        << fake << "/x/2/\nauth_base = " << fake << "\n";
    ::chmod(path.c_str(), 0600);
    // The relay is started with that file; the dialog's globals are then pointed at this relay.
    RelayProcess relay(RelayOptions({"--networks", path}));
    const std::string base = relay.BaseUrl();
    UserLoginURL = base + "/user/login";
    TwitterAuthorizeURL = base + "/oauth/authorize";
    IntfSinaURL = base + "/intf/sina";
    IntfTwitterURL = base + "/intf/twitter";
    for (const std::string& start : {IntfSinaURL + "/oauth", IntfTwitterURL + "/oauth"}) {
        SCOPED_TRACE(start);
        auto form = Open(start);
        // The browser follows the redirects from the dialog's first address, through the
        // network's page and back to the relay (registered here as relay.example).
        HttpClient browser;
        // The walk starts at the address the dialog navigated to.
        std::string url = Browser().Navigations.back().toStdString();
        HttpResult page = browser.Get(url);
        for (int hop = 0; hop < 6 && page.status == 302; ++hop) {
            url = page.Header("location");
            if (url.starts_with("http://relay.example")) {
                url = base + url.substr(std::string("http://relay.example").size());
            } else if (url.starts_with("/")) {
                url = base + url;
            }
            page = browser.Get(url);
        }
        // The last hop must be a plain page; its address and body are what the dialog sees.
        ASSERT_EQ(page.status, 200) << url << page.body;
        const QString body = QString::fromStdString(page.body);
        // The same body is given as both the text and the HTML, so the dialog reads it as the
        // landing reply.
        Browser().Load(QString::fromStdString(url), body, body);
        EXPECT_EQ(form->result(), QDialog::Accepted);
        EXPECT_NE(form->ReplyText.find("<account_name"), std::string::npos) << form->ReplyText;
    }
}

// The service queues a reject and then runs exec, so the dialog ends cancelled: OpenAuthorization
// returns 2 and leaves reply untouched.
TEST_F(LoginFormTest, ClosingReturnsTwoAndNoReply) {
    const auto old = SetDialogService([](QDialog& dialog) {
        QTimer::singleShot(0, &dialog, &QDialog::reject);
        return dialog.exec();
    });
    std::string reply = "unchanged";
    EXPECT_EQ(OpenAuthorization(atSina, reply), 2);
    EXPECT_EQ(reply, "unchanged");
    SetDialogService(old);
}

// Without the browser module the dialog does not open: the reason is shown, the sign-in counts
// as cancelled, and the cache purge finds no cache instead of failing. By default the module is
// looked for in the program's folder (this test's has none).
TEST_F(LoginFormTest, MissingBrowserModuleShowsTheReasonAndOpensNoDialog) {
    // No factory and no store stand for a missing browser module.
    SetBrowserFactory({});
    SetBrowserCacheStore(nullptr);
    const QString ownFolder = QCoreApplication::applicationDirPath() + "/libquillet_browser.so";
    // An explicit module file is reported as given. An empty one means the program's own folder,
    // which holds no such module here.
    for (const auto& [file, looked] :
         {std::pair<QString, QString>{"/nonexistent/libquillet_browser.so",
                                      "/nonexistent/libquillet_browser.so"},
          std::pair<QString, QString>{"", ownFolder}}) {
        SCOPED_TRACE(file.toStdString());
        SetBrowserModuleFile(file);
        std::vector<QString> shown;
        const auto oldBox = SetMessageBoxService([&](const QString& text, const QString&, int) {
            shown.push_back(text);
            return IDOK;
        });
        bool opened = false;
        const auto oldDialog = SetDialogService([&](QDialog&) {
            opened = true;
            return int(QDialog::Accepted);
        });
        std::string reply = "unchanged";
        // No dialog is run, 2 is returned as for a cancel, and exactly one message is shown.
        EXPECT_EQ(OpenAuthorization(atFacebook, reply), 2);
        EXPECT_EQ(reply, "unchanged");
        EXPECT_FALSE(opened);
        ASSERT_EQ(shown.size(), 1u);
        // The message starts with the fixed prefix, the path looked at and CRLF; more text may
        // follow.
        EXPECT_TRUE(shown[0].startsWith("无法加载登录浏览器：" + looked + "\r\n"))
            << shown[0].toStdString();
        // Without the library the cache reports ERROR_FILE_NOT_FOUND, unlike an empty cache's
        // ERROR_NO_MORE_ITEMS. The purge runs on it, and creating a TWebBrowser throws Exception.
        TIECache cache;
        EXPECT_FALSE(cache.LibraryFound());
        EXPECT_EQ(cache.FindFirstEntry(0), ERROR_FILE_NOT_FOUND);
        PurgeCache(cache, "facebook");
        EXPECT_THROW(TWebBrowser{}, Exception);
        SetDialogService(oldDialog);
        SetMessageBoxService(oldBox);
    }
    // Back to the default lookup for later tests.
    SetBrowserModuleFile({});
}

// An installed authorization service answers instead, and no browser is created. The service is
// called with the network type, and atFacebook prints as 2.
TEST_F(LoginFormTest, InstalledServiceAnswersInsteadOfTheDialog) {
    const auto old = SetAuthorizationService([](TAccount_Type type, std::string& reply) {
        reply = "from the service " + std::to_string(type);
        return 1;
    });
    std::string reply;
    EXPECT_EQ(OpenAuthorization(atFacebook, reply), 1);
    EXPECT_EQ(reply, "from the service 2");
    EXPECT_EQ(LastFakeBrowser(), nullptr);
    SetAuthorizationService(old);
}

// The Sina and Twitter dialogs delete nothing. The Facebook dialog deletes its three facebook
// entries before its first navigation, as the event log's order shows.
TEST_F(LoginFormTest, OnlyTheFacebookDialogPurgesAndBeforeItsFirstPage) {
    auto sina = Open("http://relay.test/intf/sina/oauth");
    auto twitter = Open("http://relay.test/intf/twitter/oauth");
    EXPECT_TRUE(Cache.Deleted.empty());

    EventLog().clear();
    auto facebook = Open("http://relay.test/intf/facebook/oauth");
    EXPECT_EQ(EventLog(),
              (std::vector<std::string>{"delete Cookie:.facebook.com/",
                                        "delete Visited:https://www.facebook.com/login",
                                        "delete https://www.facebook.com/favicon.ico",
                                        "navigate http://relay.test/intf/facebook/oauth"}));
    // The Weibo cookie and the Twitter address remain, in their original order.
    ASSERT_EQ(Cache.Contents.size(), 2u);
    EXPECT_EQ(Cache.Contents[0].SourceUrlName, "Cookie:.weibo.com/");
}

TEST_F(LoginFormTest, ClosedWhileThePageIsReadLeavesTheDialogClosedWithoutReply) {
    auto form = Open("http://relay.test/intf/sina/oauth");
    // The close is queued before the read's answer, so it runs during the wait.
    QTimer::singleShot(0, form.get(), &QDialog::reject);
    Browser().Load(LandingURL, LandingReply);
    EXPECT_EQ(form->result(), QDialog::Rejected);
    EXPECT_TRUE(form->ReplyText.empty());
    // The page was read once, and the close during that read left the reply unset.
    EXPECT_EQ(Browser().Reads, 1);
    // Later pages are not read any more.
    Browser().Load(LandingURL, LandingReply);
    EXPECT_EQ(Browser().Reads, 1);
}

// The dialog is deleted from a queued call that runs during the page read. QPointer shows it is
// gone, and Load must return without touching it.
TEST_F(LoginFormTest, DestroyedWhileThePageIsReadStopsQuietly) {
    auto* form = new TLoginForm(nullptr, "http://relay.test/intf/sina/oauth");
    QPointer<TLoginForm> watch(form);
    FakeBrowser* browser = LastFakeBrowser();
    QTimer::singleShot(0, form, [form] { delete form; });
    browser->Load(LandingURL, LandingReply);
    EXPECT_TRUE(watch.isNull());
}

// A page with no document raises Exception through the application handler rather than out of
// Load. The handler is restored before the checks.
TEST_F(LoginFormTest, PageWithoutDocumentReachesTheApplicationHandler) {
    std::vector<std::string> errors;
    const auto old = SetApplicationExceptionHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const Exception& e) {
            errors.push_back(e.what());
        }
    });
    auto form = Open("http://relay.test/intf/sina/oauth");
    Browser().Load(LandingURL, std::nullopt);
    SetApplicationExceptionHandler(old);
    EXPECT_EQ(errors, std::vector<std::string>{"The browser shows no HTML document"});
    EXPECT_NE(form->result(), QDialog::Accepted);
}

// ---- the cache walk ----

TEST_F(LoginFormTest, FilterOptionsGiveTheEntryFilter) {
    // The default filter is 0x300035; an empty option set gives 0, and the three options together
    // give 0x30002.
    TIECache cache;
    EXPECT_EQ(cache.EntryFilter(), 0x300035u);
    cache.SetFilterOptions({});
    EXPECT_EQ(cache.EntryFilter(), 0u);
    cache.SetFilterOptions({STABLE_ENTRY, SPARSE_ENTRY, OCX_ENTRY});
    EXPECT_EQ(cache.EntryFilter(), 0x30002u);
}

// FindFirstEntry and FindNextEntry return 0 while an entry exists, and any other code ends the
// loop. EndWalk is called on every path out.
std::vector<std::string> Walk(TIECache& cache) {
    std::vector<std::string> seen;
    for (int code = cache.FindFirstEntry(0); code == 0; code = cache.FindNextEntry())
        seen.push_back(cache.Entry().SourceUrlName);
    cache.EndWalk();
    return seen;
}

// With spAll and the default filter all five entries are seen. Under the COOKIE_ENTRY filter two
// are seen, and under an empty filter none.
TEST_F(LoginFormTest, WalkFollowsPatternAndFilter) {
    TIECache cache;
    EXPECT_EQ(Walk(cache).size(), 5u);
    cache.SearchPattern = spCookies;
    EXPECT_EQ(Walk(cache),
              (std::vector<std::string>{"Cookie:.facebook.com/", "Cookie:.weibo.com/"}));
    cache.SearchPattern = spHistory;
    EXPECT_EQ(Walk(cache), std::vector<std::string>{"Visited:https://www.facebook.com/login"});
    cache.SearchPattern = spUrl;
    EXPECT_EQ(Walk(cache).size(), 2u);
    cache.SearchPattern = spAll;
    cache.SetFilterOptions({COOKIE_ENTRY});
    EXPECT_EQ(Walk(cache).size(), 2u);
    cache.SetFilterOptions({});
    EXPECT_TRUE(Walk(cache).empty());
}

// An empty cache ends at once with ERROR_NO_MORE_ITEMS, leaves the current entry blank, and the
// purge deletes nothing.
TEST_F(LoginFormTest, EmptyCacheEndsTheWalkAtOnce) {
    Cache.Contents.clear();
    TIECache cache;
    EXPECT_EQ(cache.FindFirstEntry(0), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(cache.Entry().SourceUrlName, "");
    EXPECT_EQ(cache.DeleteEntry("Cookie:.facebook.com/"), ERROR_FILE_NOT_FOUND);
    PurgeCache(cache, "facebook");
    EXPECT_TRUE(Cache.Deleted.empty());
}

// Deleting the current entry blanks its name, yet the walk still goes on to the next entry.
TEST_F(LoginFormTest, DeleteBlanksTheCurrentEntry) {
    TIECache cache;
    ASSERT_EQ(cache.FindFirstEntry(0), 0);
    EXPECT_EQ(cache.DeleteEntry(cache.Entry().SourceUrlName), 0);
    EXPECT_EQ(cache.Entry().SourceUrlName, "");
    EXPECT_EQ(cache.FindNextEntry(), 0);
    EXPECT_EQ(Cache.Deleted, std::vector<std::string>{"Cookie:.facebook.com/"});
}

} // namespace
