// The sign-in dialog with the real QtWebEngine browser, offscreen, against the real relay.
#include "core/Global.h"
#include "tests/support/RelayProcess.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/ui/LoginTestSupport.h"
#include "ui/FrmLogin.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillet;
using namespace quillet::test;

// In the sanitizer build: the engine's own code frees some objects with a mismatched sized
// delete and keeps some for the life of the process (as do the font and device libraries it
// starts), which is not ours to mend.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\nleak:libudev.so\n";
}

namespace {

// Set for the two runs of the cross-run test: the profile folder they share.
constexpr const char* SharedFolderVariable = "QUILLET_TEST_BROWSER_FOLDER";

// One profile folder for the whole program: the engine keeps its profile until the end.
class ProfileFolder {
public:
    ProfileFolder() {
        m_path = qEnvironmentVariable(SharedFolderVariable).toStdString();
        if (m_path.empty())
            m_path = MakeTemporary();
        else
            m_owned = false;
        SetBrowserStorageFolder(QString::fromStdString(m_path));
    }
    ~ProfileFolder() {
        std::error_code ignored;
        if (m_owned)
            std::filesystem::remove_all(m_path, ignored);
    }
    static std::string MakeTemporary() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillet-browser-XXXXXX").string();
        return ::mkdtemp(pattern.data()) ? pattern : std::string();
    }

private:
    std::string m_path;
    bool m_owned = true;
};

// Fills the sandbox's sign-in form (screen name, password) and submits it; false when the
// page has no such form.
const QString FillForm = "(function() {"
                         "  var f = document.querySelector('form');"
                         "  if (!f || !f.elements['screen_name']) return false;"
                         "  f.elements['screen_name'].value = 'demo';"
                         "  f.elements['password'].value = 'demo';"
                         "  f.submit();"
                         "  return true;"
                         "})()";

class LoginBrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SetBrowserModuleFile(QUILLET_BROWSER_MODULE);
        static ProfileFolder folder;
    }

    void SetUp() override {
        SetMessagePump(&m_pump);
        const std::string base = m_relay.BaseUrl();
        UserLoginURL = base + "/user/login";
        IntfSinaURL = base + "/intf/sina";
        IntfTwitterURL = base + "/intf/twitter";
        IntfFacebookURL = base + "/intf/facebook";
        TwitterAuthorizeURL = base + "/oauth/authorize";
    }
    void TearDown() override { SetMessagePump(nullptr); }

    // Opens the dialog for Type with the real browser; OnPage runs after the dialog's own
    // handler for every finished page. The dialog gets a minute at most.
    int SignIn(TAccount_Type type, std::string& reply,
               std::function<void(TLoginForm&, TWebBrowser&)> onPage) {
        const auto old = SetDialogService([&](QDialog& dialog) {
            auto& form = static_cast<TLoginForm&>(dialog);
            auto* browser = dynamic_cast<TWebBrowser*>(form.WBLogin);
            EXPECT_NE(browser, nullptr);
            QObject::connect(browser, &TCustomBrowser::DownloadComplete, &dialog,
                             [&form, browser, onPage] { onPage(form, *browser); });
            QTimer::singleShot(60000, &dialog, &QDialog::reject);
            return dialog.exec();
        });
        const int result = OpenAuthorization(type, reply);
        SetDialogService(old);
        return result;
    }

    // Submits the form once per page that has one, at most twice in all.
    std::function<void(TLoginForm&, TWebBrowser&)> Submitter() {
        return [this](TLoginForm&, TWebBrowser& browser) {
            Pages.push_back(browser.LocationURL().toStdString());
            if (m_submits < 2 && browser.RunScript(FillForm).value_or(false).toBool())
                ++m_submits;
        };
    }

    static std::vector<std::string> CookieAddresses() {
        TIECache cache;
        cache.SearchPattern = spCookies;
        std::vector<std::string> seen;
        for (int code = cache.FindFirstEntry(0); code == 0; code = cache.FindNextEntry())
            seen.push_back(cache.Entry().SourceUrlName);
        cache.EndWalk();
        return seen;
    }

    // Signs in to Facebook through the form, after the page has set a cookie of the network.
    void LeaveFacebookCookie() {
        const auto submit = Submitter();
        std::string reply;
        ASSERT_EQ(SignIn(atFacebook, reply,
                         [&](TLoginForm& form, TWebBrowser& browser) {
                             browser.RunScript("document.cookie = 'remember_me=1; "
                                               "path=/intf/facebook; max-age=86400'");
                             submit(form, browser);
                         }),
                  1);
    }

    // The next Facebook dialog removes the cookie before its first page: neither the page nor
    // the profile has it.
    void ExpectFacebookDialogWithoutCookie() {
        QString pageCookies = "unread";
        std::vector<std::string> cookiesAtFirstPage;
        std::string reply;
        std::string firstPage;
        ASSERT_EQ(SignIn(atFacebook, reply,
                         [&](TLoginForm& form, TWebBrowser& browser) {
                             firstPage = browser.LocationURL().toStdString();
                             pageCookies = browser.RunScript("document.cookie")
                                               .value_or(QVariant("no answer"))
                                               .toString();
                             cookiesAtFirstPage = CookieAddresses();
                             form.reject();
                         }),
                  2);
        EXPECT_FALSE(pageCookies.contains("remember_me")) << pageCookies.toStdString();
        EXPECT_NE(pageCookies, "no answer");
        EXPECT_NE(pageCookies, "unread");
        EXPECT_FALSE(std::ranges::count(cookiesAtFirstPage, Remembered))
            << ::testing::PrintToString(cookiesAtFirstPage);
        EXPECT_EQ(firstPage, IntfFacebookURL + "/oauth");
    }

    // The address of the cookie LeaveFacebookCookie sets.
    static constexpr const char* Remembered = "Cookie:127.0.0.1/intf/facebook";

    RelayProcess m_relay{RelayOptions()};
    std::vector<std::string> Pages;

private:
    TQtMessagePump m_pump;
    int m_submits = 0;
};

TEST_F(LoginBrowserTest, SinaFormSubmittedClosesWithTheLandingReply) {
    QElapsedTimer clock;
    clock.start();
    std::string reply;
    ASSERT_EQ(SignIn(atSina, reply, Submitter()), 1) << ::testing::PrintToString(Pages);
    EXPECT_EQ(Field(reply, "account_type"), "sina") << reply;
    EXPECT_FALSE(Field(reply, "account_name").empty()) << reply;
    EXPECT_FALSE(Field(reply, "access_token").empty()) << reply;
    EXPECT_FALSE(IsError(reply));
    std::cout << "sign-in through the browser took " << clock.elapsed() << " ms\n";
}

TEST_F(LoginBrowserTest, TwitterPinPageIsReadAndHandedToTheRelay) {
    std::string reply;
    ASSERT_EQ(SignIn(atTwitter, reply, Submitter()), 1) << ::testing::PrintToString(Pages);
    EXPECT_EQ(Field(reply, "account_type"), "twitter") << reply;
    EXPECT_FALSE(Field(reply, "access_secret").empty()) << reply;
    EXPECT_FALSE(Field(reply, "access_token").empty()) << reply;
    // The form and the PIN page both lie at the authorization address.
    ASSERT_GE(Pages.size(), 2u);
    EXPECT_EQ(StripQuery(Pages.back()), TwitterAuthorizeURL);
}

TEST_F(LoginBrowserTest, FacebookDialogFindsNoCookieOfAnEarlierSignIn) {
    // An earlier sign-in leaves a cookie of the network behind.
    LeaveFacebookCookie();
    const auto cookies = CookieAddresses();
    ASSERT_TRUE(std::ranges::count(cookies, Remembered)) << ::testing::PrintToString(cookies);

    // A Sina sign-in leaves it alone.
    std::string reply;
    ASSERT_EQ(SignIn(atSina, reply, [](TLoginForm& form, TWebBrowser&) { form.reject(); }), 2);
    EXPECT_TRUE(std::ranges::count(CookieAddresses(), Remembered));

    ExpectFacebookDialogWithoutCookie();
}

// A real browser whose dialog is destroyed while the landing page's text is being read.
class DestroyingBrowser : public TWebBrowser {
public:
    using TWebBrowser::TWebBrowser;
    std::optional<QString> BodyInnerText() override {
        QWidget* dialog = window();
        QTimer::singleShot(0, dialog, [dialog] { delete dialog; });
        return TWebBrowser::BodyInnerText();
    }
};

TEST_F(LoginBrowserTest, DialogDestroyedWhileTheLandingPageIsReadStopsQuietly) {
    const auto oldFactory = SetBrowserFactory(
        [](QWidget* parent) { return std::make_unique<DestroyingBrowser>(parent); });
    QPointer<TLoginForm> form = new TLoginForm(nullptr, IntfSinaURL + "/oauth");
    auto* browser = static_cast<TWebBrowser*>(form->WBLogin);
    int submits = 0;
    QObject::connect(browser, &TCustomBrowser::DownloadComplete, browser, [browser, &submits] {
        if (submits == 0 && browser->RunScript(FillForm).value_or(false).toBool())
            ++submits;
    });
    int errors = 0;
    const auto oldHandler = SetApplicationExceptionHandler([&](std::exception_ptr) { ++errors; });
    form->show();
    QElapsedTimer clock;
    clock.start();
    while (form && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    SetBrowserFactory(oldFactory);
    SetApplicationExceptionHandler(oldHandler);
    EXPECT_TRUE(form.isNull());
    EXPECT_EQ(submits, 1);
    EXPECT_EQ(errors, 0);
}

// The cookie of a sign-in in an earlier run of the program is in the profile's database only;
// the purge finds it there. Two runs of this program share one profile folder.
TEST_F(LoginBrowserTest, FacebookDialogFindsNoCookieOfAnEarlierRun) {
    if (qEnvironmentVariableIsSet(SharedFolderVariable))
        GTEST_SKIP() << "runs only as the parent of the two runs";
    const std::string parent = ProfileFolder::MakeTemporary();
    ASSERT_FALSE(parent.empty());
    // A configured folder the program makes itself, under the usual umask.
    const std::string folder = parent + "/profile";
    const mode_t savedUmask = ::umask(022);
    const auto run = [&](const char* phase) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(SharedFolderVariable, QString::fromStdString(folder));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QString("--gtest_filter=LoginBrowserTest.") + phase});
        return child.waitForFinished(120000) && child.exitStatus() == QProcess::NormalExit
                   ? child.exitCode()
                   : -1;
    };
    EXPECT_EQ(run("RunLeavingACookie"), 0);
    EXPECT_EQ(run("RunAfterTheOneLeavingACookie"), 0);
    ::umask(savedUmask);
    // What the profile keeps (visited addresses, cookies) is the user's alone.
    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::exists(fs::path(folder) / "Visited"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_symlink())
            EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all),
                      fs::perms::none)
                << entry.path();
    std::error_code ignored;
    std::filesystem::remove_all(parent, ignored);
}

TEST_F(LoginBrowserTest, RunLeavingACookie) {
    if (!qEnvironmentVariableIsSet(SharedFolderVariable))
        GTEST_SKIP() << "the first of the two runs";
    LeaveFacebookCookie();
}

TEST_F(LoginBrowserTest, RunAfterTheOneLeavingACookie) {
    if (!qEnvironmentVariableIsSet(SharedFolderVariable))
        GTEST_SKIP() << "the second of the two runs";
    const auto cookies = CookieAddresses();
    ASSERT_TRUE(std::ranges::count(cookies, Remembered)) << ::testing::PrintToString(cookies);
    ExpectFacebookDialogWithoutCookie();
}

} // namespace
