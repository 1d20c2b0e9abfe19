// quillet-soak: the main window against a relay for a while, as a person leaves it open: signed
// in on sina as "demo", a refresh every 10 s and a look at the notifications, while the
// account "alice" posts statuses mentioning demo. Every 10 s one line "SECONDS RSS_KB FILES"
// goes to standard output.
//   quillet-soak --relay BASE_URL --minutes M [--post-every SECONDS]   (0: alice stays quiet)
#include "core/Global.h"
#include "platform/MessagePump.h"
#include "service/User_Intf.h"
#include "tests/support/FindControl.h"
#include "tests/support/HttpClient.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/WorkFolder.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmLogin.h"
#include "ui/Main.h"
#include "ui/TimelinePage.h"
#include "widgets/MessageBox.h"
#include "widgets/NavBar.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace quillet;
using namespace quillet::test;

// Counts the entries of /proc/self/fd; if the folder cannot be opened the error stops the loop and
// the result is 0.
long OpenFiles() {
    std::error_code error;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

// Signs in on the sandbox through its pages, with the form's cookie kept, as the browser does.
std::string SandboxSignIn(const std::string& base, const std::string& network,
                          const std::string& user) {
    // Only the reply text is kept; callers pick fields such as access_token out of it.
    return SignInAt(base, network, user).reply;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string base;
    double minutes = 1;
    int postEvery = 5;
    // Arguments are read in flag/value pairs; a value after an unknown flag is skipped, and a
    // final flag with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--relay") == 0)
            base = argv[i + 1];
        else if (std::strcmp(argv[i], "--minutes") == 0)
            minutes = std::strtod(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--post-every") == 0)
            postEvery = std::atoi(argv[i + 1]);
    }
    if (base.empty()) {
        std::fprintf(stderr, "usage: quillet-soak --relay BASE_URL --minutes M\n");
        return 2;
    }
    QApplication app(argc, argv);
    WorkFolder work("quillet-soak");
    // Points the client's host at the relay and its cache at ./Cache in the current work folder.
    std::ofstream("Main.INI") << "[URL]\nHost_URL=" << base << "\n[Path]\nCache_Path=./Cache\n";
    LoadConfig();
    BuildUserURLs();
    // Every sign-in the window asks for is answered by signing "demo" in on the sandbox for the
    // requested network.
    SetAuthorizationService([&base](TAccount_Type type, std::string& reply) {
        reply = SandboxSignIn(base, std::string(AccountTypeNames[type]), "demo");
        return 1;
    });
    long messages = 0;
    // Messages are counted, logged and answered IDOK, so no dialog ever waits for a person.
    SetMessageBoxService([&messages](const QString& text, const QString&, int) {
        ++messages;
        std::fprintf(stderr, "quillet-soak: message: %s\n", text.toUtf8().constData());
        return IDOK;
    });
    TQtMessagePump pump;
    SetMessagePump(&pump);

    // alice's token is fetched once and the post URL is built from it; each post only appends its
    // encoded text.
    const std::string alice = Field(SandboxSignIn(base, "sina", "alice"), "access_token");
    const std::string post = base + "/intf/smart?sns=sina&access_token=" + UrlEncode(alice) +
                             "&category=update_status&status=";
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    int rc = 0;
    {
        // The window lives in this block, so it is destroyed before the message pump is cleared.
        TMainForm form;
        form.show();
        form.LoginSina->click();
        // A failed sign-in sets rc to 1 and skips the event loop, but the summary below is still
        // printed.
        if (!form.SignedIn) {
            std::fprintf(stderr, "quillet-soak: the window did not sign in\n");
            rc = 1;
        }
        form.nbitemtimeline->click();

        long posts = 0;
        long refreshes = 0;
        QTimer poster, refresher, sampler;
        // posts is incremented before use, so numbering starts at 1; the third post reads "@demo
        // 你好 3".
        QObject::connect(&poster, &QTimer::timeout, [&] {
            HttpGet(post + UrlEncode("@demo 你好 " + std::to_string(++posts)));
        });
        QObject::connect(&refresher, &QTimer::timeout, [&] {
            ++refreshes;
            form.nbitemNotify->click();
            form.nbitemtimeline->click();
            Find<QPushButton>(form, "btnTimelineRefresh")->click();
        });
        // With --minutes 1 the samples fall at about 10, 20, … s, and the one at about 60 s quits
        // the loop.
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            std::printf("%.0f %ld %ld\n", seconds(), quillet::test::ResidentKb(), OpenFiles());
            std::fflush(stdout);
            if (seconds() >= minutes * 60)
                QApplication::quit();
        });
        // A --post-every of 0 or less never starts the poster, so alice stays quiet.
        if (postEvery > 0)
            poster.start(postEvery * 1000);
        refresher.start(10000);
        sampler.start(10000);
        // A first sample at time 0, before any timer has fired.
        std::printf("%.0f %ld %ld\n", seconds(), quillet::test::ResidentKb(), OpenFiles());
        if (rc == 0)
            QApplication::exec();
        std::fprintf(stderr, "quillet-soak: %ld refreshes, %ld posts by alice, %ld messages\n",
                     refreshes, posts, messages);
    }
    // Cleared only after the window is gone, so the pump stays set for as long as the window
    // exists.
    SetMessagePump(nullptr);
    return rc;
}
