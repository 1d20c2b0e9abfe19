// The share of a 5 ms timer's ticks that still arrive while the UI thread waits for a slow
// request through the message pump. Prints "ticks=N expected=M ratio=R".
#include "net/web_connect.h"
#include "platform/MessagePump.h"
#include "tests/support/ScriptedServer.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    quillet::TQtMessagePump pump;
    quillet::SetMessagePump(&pump);

    quillet::test::ScriptedServer server;
    // The reply is held back 2000 ms, so the request keeps the UI thread waiting about two
    // seconds.
    server.Push(
        {.status = 200, .body = "<reply><ok type=\"str\">yes</ok></reply>", .delayMs = 2000});

    constexpr int kIntervalMs = 5;
    long ticks = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kIntervalMs);
    // Ticks are counted only if the event loop keeps running while RequestText waits.
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });

    std::string reply;
    double elapsedMs = 0;
    // The request starts from inside app.exec, so the timer runs and the wait happens inside a
    // running event loop.
    QTimer::singleShot(0, [&] {
        timer.start();
        const auto started = std::chrono::steady_clock::now();
        reply = quillet::RequestText(server.Url("/slow"));
        elapsedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        timer.stop();
        app.quit();
    });
    app.exec();
    // Unset before the pump, a local, is destroyed.
    quillet::SetMessagePump(nullptr);

    if (reply.find("yes") == std::string::npos) {
        std::fprintf(stderr, "bench_pump: the slow request got no reply\n");
        return 1;
    }
    // A 2000 ms wait gives 400 expected ticks; a ratio near 1 means the UI thread kept delivering
    // events throughout the wait.
    const double expected = elapsedMs / kIntervalMs;
    std::printf("ticks=%ld expected=%.0f elapsed_ms=%.0f ratio=%.3f\n", ticks, expected, elapsedMs,
                ticks / expected);
    return 0;
}
