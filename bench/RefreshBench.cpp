// The share of a 5 ms timer's ticks delivered while the main window refreshes a 64-status home
// timeline from a demo relay, pictures not yet cached. Prints
// "ticks=N expected=M elapsed_ms=E max_gap_ms=G rows=R ratio=X", G being the longest time
// between two ticks (the longest freeze).
#include "core/Global.h"
#include "net/Cache_.h"
#include "platform/MessagePump.h"
#include "service/User_Intf.h"
#include "tests/support/FindControl.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/WorkFolder.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmLogin.h"
#include "ui/Main.h"
#include "ui/TimelinePage.h"
#include "views/SNSView.h"
#include "views/TimelineFill.h"
#include "widgets/MessageBox.h"
#include "widgets/NavBar.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

namespace {

using namespace quillet;
using namespace quillet::test;

constexpr int kIntervalMs = 5;
constexpr int kStatuses = 64;

int HomeTimelineSize(const std::string& smart) {
    const std::string page = HttpGet(smart + "=public_timeline&limit=64").body;
    int n = 0;
    for (size_t at = page.find("<status type=\"dict\">"); at != std::string::npos;
         at = page.find("<status type=\"dict\">", at + 1))
        ++n;
    return n;
}

// Posts as the sandbox user "demo" until its home timeline holds a full page.
void FillHomeTimelineOnTheRelay(const RelayProcess& relay) {
    const SignedIn demo = SignInAt(relay, "sina");
    const std::string smart = relay.BaseUrl() +
                              "/intf/smart?sns=sina&access_token=" + UrlEncode(demo.token) +
                              "&category";
    for (int i = HomeTimelineSize(smart); i < kStatuses; ++i)
        HttpGet(smart + "=update_status&status=bench%20status%20" + std::to_string(i));
}

int Run() {
    RelayProcess relay(RelayOptions({"--demo", "--rate-limit", "1000000"}));
    FillHomeTimelineOnTheRelay(relay);
    WorkFolder work("quillet-bench");
    std::ofstream("Main.INI") << "[URL]\nHost_URL=" << relay.BaseUrl()
                              << "\n[Path]\nCache_Path=./Cache\n";
    LoadConfig();
    BuildUserURLs();
    SetAuthorizationService([&relay](TAccount_Type type, std::string& reply) {
        reply = SignInAt(relay, std::string(AccountTypeNames[type])).reply;
        return 1;
    });
    SetMessageBoxService([](const QString& text, const QString&, int) {
        std::fprintf(stderr, "bench_refresh: message box: %s\n", text.toUtf8().constData());
        return IDOK;
    });
    TQtMessagePump pump;
    SetMessagePump(&pump);

    long ticks = 0;
    double maxGapMs = 0;
    double elapsedMs = 0;
    size_t rows = 0;
    {
        TMainForm form;
        form.show();
        form.LoginSina->click();
        // The sign-in ends with a deferred fill of the account lists, which downloads pictures
        // and then reports on the status line: it is let finish before the refresh is timed.
        const auto signedIn = std::chrono::steady_clock::now();
        while (form.StatusBar->text() != QStringLiteral("更新成功！") &&
               std::chrono::steady_clock::now() - signedIn < std::chrono::seconds(30))
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // That fill cached the account's picture, which every status shows: the refresh starts
        // with no picture cached.
        for (const auto& file : std::filesystem::directory_iterator(Cache().PicturesDir()))
            std::filesystem::remove(file.path());
        form.nbitemtimeline->click();
        form.SetStatus("", false);

        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kIntervalMs);
        const auto started = std::chrono::steady_clock::now();
        auto lastTick = started;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++ticks;
            const auto now = std::chrono::steady_clock::now();
            maxGapMs = std::max(maxGapMs,
                                std::chrono::duration<double, std::milli>(now - lastTick).count());
            lastTick = now;
            if (form.StatusBar->text() != QStringLiteral("更新成功！"))
                return;
            elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                  started)
                            .count();
            rows = Find<TSNSViewer>(form, "TimelineViewer")->Contexts.size();
            timer.stop();
            QApplication::quit();
        });
        QTimer::singleShot(60000, [] { QApplication::exit(1); });
        timer.start();
        Find<QPushButton>(form, "btnTimelineRefresh")->click();
        if (QApplication::exec() != 0) {
            std::fprintf(stderr, "bench_refresh: the refresh did not finish\n");
            SetMessagePump(nullptr);
            return 1;
        }
    }
    SetMessagePump(nullptr);
    const double expected = elapsedMs / kIntervalMs;
    std::printf("ticks=%ld expected=%.0f elapsed_ms=%.0f max_gap_ms=%.1f rows=%zu ratio=%.3f\n",
                ticks, expected, elapsedMs, maxGapMs, rows, ticks / expected);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return Run();
}
