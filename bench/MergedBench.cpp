// The merged home timeline of four accounts (three networks, two accounts of one of them) drawn
// by the main window, against one account's timeline drawn the same way, from a demo relay whose
// home timelines each hold a full page of 64 statuses. Prints
// "one_ms=A merged_ms=B merged_rows=R max_gap_ms=G": medians of alternated rounds, G the longest
// time between two ticks of a 5 ms timer during a merged refresh (the longest freeze).
#include "core/Global.h"
#include "net/Cache_.h"
#include "platform/MessagePump.h"
#include "service/User_Intf.h"
#include "tests/support/FindControl.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/WorkFolder.h"
#include "ui/FrmLogin.h"
#include "ui/Main.h"
#include "ui/MergedPage.h"
#include "ui/TimelinePage.h"
#include "views/MergedView.h"
#include "views/TimelineFill.h"
#include "widgets/MessageBox.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quillet;
using namespace quillet::test;

// One full page, matching the limit=64 that HomeTimelineSize asks for.
constexpr int kStatuses = 64;
// Five kept rounds, after the untimed round 0; an odd count gives Median a true middle.
constexpr int kRounds = 5;
constexpr int kIntervalMs = 5;

struct Who {
    const char* network;
    const char* user;
};
// Run clicks one login button per entry in this order and takes the user from the same index. The
// two entries of one network both click that network's button.
constexpr Who kAccounts[] = {
    {"sina", "demo"}, {"sina", "alice"}, {"twitter", "demo"}, {"facebook", "demo"}};

// Counts occurrences of the status opening tag in the first page. Searching again from at + 1
// counts each occurrence once.
int HomeTimelineSize(const std::string& smart) {
    const std::string page = HttpGet(smart + "=public_timeline&limit=64").body;
    int n = 0;
    for (size_t at = page.find("<status type=\"dict\">"); at != std::string::npos;
         at = page.find("<status type=\"dict\">", at + 1))
        ++n;
    return n;
}

// Posts as the account until its home timeline holds a full page.
void FillHomeTimelineOnTheRelay(const RelayProcess& relay, const Who& who) {
    // Signing in gives the token and secret for the request URL. The trailing "&category" is left
    // open so each request appends "=" and its category.
    const SignedIn account = SignInAt(relay, who.network, who.user);
    const std::string smart = relay.BaseUrl() + "/intf/smart?sns=" + who.network +
                              "&access_token=" + UrlEncode(account.token) +
                              "&access_secret=" + UrlEncode(account.secret) + "&category";
    // Posts only the missing statuses: a timeline holding 60 gets 4 posts, a full one gets none.
    for (int i = HomeTimelineSize(smart); i < kStatuses; ++i)
        HttpGet(smart + "=update_status&status=" + who.user + "%20bench%20" + std::to_string(i));
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int Run() {
    RelayProcess relay(RelayOptions({"--demo", "--rate-limit", "1000000"}));
    for (const Who& who : kAccounts)
        FillHomeTimelineOnTheRelay(relay, who);
    WorkFolder work("quillet-bench");
    // The config file is written first, with the host pointing at the relay, and only then loaded.
    std::ofstream("Main.INI") << "[URL]\nHost_URL=" << relay.BaseUrl()
                              << "\n[Path]\nCache_Path=./Cache\n";
    LoadConfig();
    BuildUserURLs();
    const char* nextUser = "demo";
    // nextUser is captured by reference, so each sign-in uses whichever user the click loop set
    // just before clicking.
    SetAuthorizationService([&](TAccount_Type type, std::string& reply) {
        reply = SignInAt(relay, std::string(AccountTypeNames[type]), nextUser).reply;
        return 1;
    });
    // Every message box is logged and answered OK, so no dialog can stop the run.
    SetMessageBoxService([](const QString& text, const QString&, int) {
        std::fprintf(stderr, "bench_merged: message box: %s\n", text.toUtf8().constData());
        return IDOK;
    });
    TQtMessagePump pump;
    SetMessagePump(&pump);

    std::vector<double> one, merged;
    double maxGapMs = 0;
    size_t rows = 0;
    {
        TMainForm form;
        form.resize(900, 700);
        form.show();
        // Index i matches kAccounts[i]; the first two both click the same button to link two
        // accounts of one network.
        QPushButton* pictures[] = {form.LoginSina, form.LoginSina, form.LoginTwitter,
                                   form.LoginFacebook};
        for (size_t i = 0; i < std::size(kAccounts); ++i) {
            nextUser = kAccounts[i].user;
            pictures[i]->click();
        }
        // Lets the four sign-ins finish before the linked count is checked.
        for (int i = 0; i < 50; ++i)
            QApplication::processEvents();
        // Stops with 1 unless exactly four accounts were linked. The pump is unset first, because
        // it is a local that is about to go away.
        if (!CurrentUser || CurrentUser->TotalAccountCount() != int(std::size(kAccounts))) {
            std::fprintf(stderr, "bench_merged: the accounts were not linked\n");
            SetMessagePump(nullptr);
            return 1;
        }
        TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
        // Round 0 warms the picture cache for both; its times are not kept.
        for (int round = 0; round <= kRounds; ++round) {
            // Drops the current account's cached timeline so that each round's single-account fill
            // starts without it.
            Cache().DropPublicTimeline(CurrentAccount->AccountType, CurrentAccount->AccountName);
            auto start = std::chrono::steady_clock::now();
            // In each round the single-account fill and the merged refresh are timed back to back,
            // so both see the same machine state.
            FillHomeTimeline(*page.TimelineViewer);
            const double oneMs = Ms(std::chrono::steady_clock::now() - start);
            start = std::chrono::steady_clock::now();
            page.MergedPage->Refresh();
            const double mergedMs = Ms(std::chrono::steady_clock::now() - start);
            if (round == 0)
                continue;
            one.push_back(oneMs);
            merged.push_back(mergedMs);
        }
        // Row count from the last merged refresh.
        rows = page.MergedPage->Viewer->Contexts.size();

        // Timer ticks arrive only when events are processed during Refresh, so the longest gap
        // between ticks is the longest freeze.
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kIntervalMs);
        auto lastTick = std::chrono::steady_clock::now();
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            maxGapMs = std::max(maxGapMs, Ms(now - lastTick));
            lastTick = now;
        });
        timer.start();
        // Reset just before the refresh, so the time spent setting up the timer is not counted as
        // a gap.
        lastTick = std::chrono::steady_clock::now();
        page.MergedPage->Refresh();
        timer.stop();
    }
    // Unset after the form's block has closed, since the pump is a local of Run.
    SetMessagePump(nullptr);
    std::printf("one_ms=%.1f merged_ms=%.1f merged_rows=%zu max_gap_ms=%.1f\n", Median(one),
                Median(merged), rows, maxGapMs);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Set before QApplication is built, so the main window runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return Run();
}
