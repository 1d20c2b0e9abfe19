// quillet-gui-fuzz: the main window against a demo relay, driven by random actions fired from
// timers, so that actions land while other handlers wait for their requests (some on a server
// that answers slowly). Message boxes, dialogs and the sign-in browser answer at random too.
// At the end the window must still sign in and fill its timeline.
//   quillet-gui-fuzz --seed N [--seconds S] [--actions A] [--skip ACTION]...
// Prints "actions=N seconds=S seed=X" and exits 0, or non-zero when the window broke.
#include "core/Global.h"
#include "net/web_connect.h"
#include "platform/MessagePump.h"
#include "service/User_Intf.h"
#include "tests/support/FindControl.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WorkFolder.h"
#include "ui/AccountsPage.h"
#include "ui/Application.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmLogin.h"
#include "ui/InputFrame.h"
#include "ui/Main.h"
#include "ui/MyInfoPage.h"
#include "ui/TimelinePage.h"
#include "views/SNSView.h"
#include "widgets/MessageBox.h"
#include "widgets/NavBar.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quillet::test {
namespace {

using Clock = std::chrono::steady_clock;

// Command-line settings; with no flags a run uses seed 1, lasts 60 seconds and has no action
// limit.
struct TOptions {
    std::vector<std::string> skip; // actions left out, by name
    unsigned seed = 1;
    double seconds = 60;
    long actions = -1; // no limit
};

// Reads arguments strictly in pairs, flag then value: "--seed 7 --skip resize" gives seed 7 and
// skip {"resize"}, and each repeated --skip adds a name. A last flag without a value is dropped,
// an unknown flag is passed over together with the argument after it, and a non-numeric value
// parses as 0.
TOptions ReadOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seed") == 0)
            o.seed = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--seconds") == 0)
            o.seconds = std::strtod(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--actions") == 0)
            o.actions = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--skip") == 0)
            o.skip.push_back(argv[i + 1]);
    }
    return o;
}

// One fuzz run: the window, the action list and a single mt19937 seeded from --seed that every
// random choice draws from, whether an action, a timer delay or a service's answer. The seed fixes
// the stream of numbers, but which handler takes which number depends on the order in which timers
// fire and replies arrive.
class TFuzzRun {
public:
    TFuzzRun(const TOptions& options, RelayProcess& relay)
        : m_options(options), m_random(options.seed), m_relay(relay) {}

    int Run();

private:
    // Uniform over 0..n-1, so n must be at least 1; Pick(3) yields 0, 1 or 2.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }
    // Pick(100) lies in 0..99, so Chance(30) is true for 30 of the 100 values.
    bool Chance(int percent) { return Pick(100) < percent; }
    void Click(QPushButton* button);
    void Act();
    void InstallServices();
    bool WindowStillWorks();
    struct TAction {
        std::string name;
        std::function<void()> run;
    };
    std::vector<TAction> Actions();

    TOptions m_options;
    std::mt19937 m_random;
    RelayProcess& m_relay;
    ScriptedServer m_slow;
    // Saved at the start of Run so that slow-server and the final check can point IntfSmartURL
    // back at the relay.
    std::string m_relaySmart;
    std::unique_ptr<TMainForm> m_form;
    std::vector<TAction> m_actions;
    Clock::time_point m_start;
    long m_count = 0;
    // Set once a limit is hit, so timer ticks already queued neither act nor re-arm.
    bool m_stopping = false;
};

void TFuzzRun::Click(QPushButton* button) {
    // What a person can reach: a shown, enabled control.
    if (button->isVisible() && button->isEnabled())
        button->click();
}

// Random answers for the sign-in browser, message boxes and dialogs, drawn from m_random; Run
// installs them before creating the window, so every box the window shows gets one.
void TFuzzRun::InstallServices() {
    SetAuthorizationService([this](TAccount_Type type, std::string& reply) {
        // Cases 0 to 2 each come up one time in six and the default three times in six, so half
        // the sign-ins reach the relay.
        switch (Pick(6)) {
        case 0:
            return 2; // the browser closed
        case 1:
            reply = "<reply><_error type=\"str\">refused</_error></reply>";
            return 1;
        case 2:
            reply = "not a reply";
            return 1;
        default:
            reply = SignInAt(m_relay, std::string(AccountTypeNames[type]),
                             Chance(50) ? "demo" : "alice")
                        .reply;
            return 1;
        }
    });
    SetMessageBoxService([this](const QString&, const QString&, int flags) {
        // Only the low four bits of flags are compared with MB_YESNO; yes/no questions get either
        // answer, and every other box gets IDOK.
        if ((flags & 0x0F) == MB_YESNO)
            return Chance(50) ? IDYES : IDNO;
        return IDOK;
    });
    SetDialogService([this](QDialog&) { return Pick(2); });
}

std::vector<TFuzzRun::TAction> TFuzzRun::Actions() {
    TMainForm& f = *m_form;
    const auto list = [&f, this] {
        return Find<TAccountsPage>(f, "AccountsPage")
            ->AccountListView(static_cast<TAccount_Type>(Pick(3)));
    };
    return {
        {"sign-in-sina", [&f, this] { Click(f.LoginSina); }},
        {"sign-in-twitter", [&f, this] { Click(f.LoginTwitter); }},
        {"sign-in-facebook", [&f, this] { Click(f.LoginFacebook); }},
        {"sign-in-out", [&f, this] { Click(f.nbitemlogin); }},
        {"nav-manage", [&f, this] { Click(f.nbitemmanage); }},
        {"nav-timeline", [&f, this] { Click(f.nbitemtimeline); }},
        {"nav-notify", [&f, this] { Click(f.nbitemNotify); }},
        {"nav-info", [&f, this] { Click(f.nbitemInfo); }},
        {"nav-plugins", [&f, this] { Click(f.nbitemPluginManage); }},
        {"account-name", [&f, this] { Click(f.lblAccountName); }},
        {"add-account", [&f, this] { Click(Find<QPushButton>(f, "btnAddAccount")); }},
        {"set-current", [&f, this] { Click(Find<QPushButton>(f, "btnSetCurrent")); }},
        {"delete-account", [&f, this] { Click(Find<QPushButton>(f, "btnDeleteAccount")); }},
        {"refresh-accounts", [&f, this] { Click(Find<QPushButton>(f, "btnRefreshAccount")); }},
        {"select-account",
         [&f, this, list] {
             QListWidget* l = list();
             if (l->isVisible() && l->count() > 0)
                 l->setCurrentRow(Pick(l->count()));
         }},
        {"remember-login",
         [&f] {
             if (Find<QCheckBox>(f, "ckbRememberLogin")->isVisible() &&
                 Find<QCheckBox>(f, "ckbRememberLogin")->isEnabled())
                 Find<QCheckBox>(f, "ckbRememberLogin")->click();
         }},
        {"composer-open", [&f, this] { Click(Find<QPushButton>(f, "btnUpdateStatus")); }},
        {"composer-type",
         [&f, this] {
             // Nine times in ten a short text with a random number, once in ten 150 copies of one
             // character for a long post.
             if (Find<TFrameInput>(f, "frmUpdateStatus")->isVisible())
                 Find<TFrameInput>(f, "frmUpdateStatus")
                     ->reUpdateStatus->setPlainText(
                         Chance(10) ? QString(150, QChar(0x4E2D))
                                    : QStringLiteral("随机 %1").arg(Pick(100000)));
         }},
        {"composer-post",
         [&f, this] { Click(Find<TFrameInput>(f, "frmUpdateStatus")->btnUpdateStatusOK); }},
        {"composer-cancel",
         [&f, this] { Click(Find<TFrameInput>(f, "frmUpdateStatus")->btnUpdateStatusCancel); }},
        {"timeline-refresh", [&f, this] { Click(Find<QPushButton>(f, "btnTimelineRefresh")); }},
        {"my-info-refresh", [&f, this] { Click(Find<QPushButton>(f, "btnUpdateMyInfo")); }},
        // Requests go to a server that answers after a while, or back to the relay.
        {"slow-server",
         [this] {
             // Each call pushes one reply with an empty result list, delayed 50..449 ms, then in
             // 30 of 100 calls routes IntfSmartURL to the slow server and otherwise back to the
             // relay.
             ScriptedReply slow;
             slow.body = "<reply><result type=\"list\"/></reply>";
             slow.delayMs = 50 + Pick(400);
             m_slow.Push(slow);
             IntfSmartURL = Chance(30) ? m_slow.Url("/intf/smart") : m_relaySmart;
         }},
        {"resize", [&f, this] { f.resize(600 + Pick(500), 400 + Pick(400)); }},
    };
}

// One timer tick: ends the run once the time or action budget is spent, otherwise runs one action
// chosen uniformly. With --actions 0 the first tick quits at count 0; with the default -1 only
// --seconds ends the run. At least one action must survive --skip for Pick to be valid.
void TFuzzRun::Act() {
    if (m_stopping)
        return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - m_start).count();
    if (elapsed >= m_options.seconds || (m_options.actions >= 0 && m_count >= m_options.actions)) {
        m_stopping = true;
        QApplication::quit();
        return;
    }
    ++m_count;
    m_actions[Pick(int(m_actions.size()))].run();
}

// Runs the event loop until Done or Seconds have passed.
template <class F>
bool ProcessUntil(F done, int seconds) {
    // Pumps events in slices of at most 10 ms; done() is checked once more at the end, so a
    // condition met in the last slice still counts.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done() && Clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Deterministic services replace the random ones: every box answers IDYES and its text is kept for
// the report, and sign-in always goes to the relay. A signed-out window must sign in within 30 s,
// then its timeline refresh must show the success status within 30 s.
bool TFuzzRun::WindowStillWorks() {
    TMainForm& f = *m_form;
    IntfSmartURL = m_relaySmart;
    std::vector<QString> asked;
    SetMessageBoxService([&asked](const QString& text, const QString&, int) {
        asked.push_back(text);
        return IDYES;
    });
    SetAuthorizationService([this](TAccount_Type type, std::string& reply) {
        reply = SignInAt(m_relay, std::string(AccountTypeNames[type])).reply;
        return 1;
    });
    if (!f.SignedIn) {
        f.LoginSina->click();
        if (!ProcessUntil([&] { return f.SignedIn; }, 30)) {
            std::fprintf(stderr, "quillet-gui-fuzz: the window no longer signs in\n");
            return false;
        }
    }
    f.nbitemtimeline->click();
    // Cleared first so that a success text left from the random phase cannot satisfy the wait.
    f.SetStatus("", false);
    Find<QPushButton>(f, "btnTimelineRefresh")->click();
    if (!ProcessUntil([&] { return f.StatusBar->text() == QStringLiteral("更新成功！"); }, 30)) {
        std::fprintf(stderr, "quillet-gui-fuzz: the timeline no longer refreshes (status \"%s\")\n",
                     f.StatusBar->text().toUtf8().constData());
        for (const QString& text : asked)
            std::fprintf(stderr, "  message: %s\n", text.toUtf8().constData());
        return false;
    }
    return true;
}

// The order matters: the relay URL is saved before any action changes it, the services exist
// before the window, and the timers are destroyed before WindowStillWorks so no random action
// lands during the check.
int TFuzzRun::Run() {
    m_relaySmart = IntfSmartURL;
    InstallServices();
    m_form = std::make_unique<TMainForm>();
    m_form->show();
    m_actions = Actions();
    std::erase_if(m_actions, [this](const TAction& a) {
        return std::find(m_options.skip.begin(), m_options.skip.end(), a.name) !=
               m_options.skip.end();
    });
    m_start = Clock::now();

    // Three timers, each re-armed at random: actions fire alone and on top of waiting ones.
    std::vector<std::unique_ptr<QTimer>> timers;
    // Pick(8) gives delays of 0..7 ms. A timer re-arms only after its own action returns, so while
    // one is stuck in a nested wait the other two keep firing.
    for (int i = 0; i < 3; ++i) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QTimer* t = timer.get();
        QObject::connect(t, &QTimer::timeout, [this, t] {
            Act();
            if (!m_stopping)
                t->start(Pick(8));
        });
        t->start(Pick(8));
        timers.push_back(std::move(timer));
    }
    QApplication::exec();
    timers.clear();
    const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    const bool works = WindowStillWorks();
    m_form.reset();
    std::printf("actions=%ld seconds=%.0f seed=%u%s\n", m_count, seconds, m_options.seed,
                works ? "" : " window-broken");
    return works ? 0 : 1;
}

} // namespace
} // namespace quillet::test

// The offscreen platform is set before the application object exists, since Qt chooses the
// platform then, so no display is needed.
int main(int argc, char** argv) {
    using namespace quillet;
    using namespace quillet::test;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const TOptions options = ReadOptions(argc, argv);
    TQuilletApplication app(argc, argv);
    RelayProcess relay(RelayOptions({"--demo", "--rate-limit", "1000000"}));
    WorkFolder work("quillet-gui-fuzz");
    // Points the client at this relay and a cache folder; it is written before LoadConfig and
    // BuildUserURLs run.
    std::ofstream("Main.INI") << "[URL]\nHost_URL=" << relay.BaseUrl()
                              << "\n[Path]\nCache_Path=./Cache\n";
    LoadConfig();
    BuildUserURLs();
    // The slow server's longest delay, 449 ms, stays well under the 3000 ms connect and 5 s stall
    // limits.
    SetRequestTimeouts({.connectMs = 3000, .stallSeconds = 5});
    TQtMessagePump pump;
    SetMessagePump(&pump);
    int rc = 0;
    {
        // Scoped so that the run, its window and its slow server are gone before the pump is
        // cleared and the config saved.
        TFuzzRun run(options, relay);
        rc = run.Run();
    }
    SetMessagePump(nullptr);
    SaveConfig();
    return rc;
}
