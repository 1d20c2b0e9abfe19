/*
 * Finds and loads the browser module once, and blocks on answers that arrive through the event
 * loop. LoadBrowserEngine reads the path given to SetBrowserModuleFile, or a default found beside
 * the program, then checks the module's entry and version and keeps the engine table for the rest
 * of the run. Finish and WaitForEvent share a TEventWait: the wait runs the installed message
 * pump, or a local QEventLoop published in m_loop, until Finish or the timer sets its flag and
 * wakes it.
 */
#include "widgets/BrowserModule.h"

#include "platform/MessagePump.h"
#include "widgets/BrowserEngine.h"
#include "widgets/Translation.h"

#include <QEventLoop>
#include <QTimer>
#include <dlfcn.h>
#include <filesystem>

namespace quillet {

namespace {

// A function-local static, read only by the first successful load; empty selects
// DefaultModuleFile.
QString& ModuleFile() {
    static QString file;
    return file;
}

// Beside the program (a build or run folder), else in ../lib/quillet/ (an installed program);
// when neither holds it, the reason names the place beside the program.
QString DefaultModuleFile() {
    // The error is not checked: a failed read gives an empty folder, and beside is then the bare
    // module name.
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    const std::filesystem::path beside = folder / BrowserModuleName;
    const std::filesystem::path installed =
        folder.parent_path() / "lib" / "quillet" / BrowserModuleName;
    // The installed path wins only when nothing is beside the program and it exists; otherwise
    // beside is used, so a failure message names that place.
    const bool useInstalled =
        !std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error);
    return QString::fromStdString((useInstalled ? installed : beside).string());
}

} // namespace

void SetBrowserModuleFile(const QString& file) {
    ModuleFile() = file;
}

const TBrowserEngine* LoadBrowserEngine(QString* error) {
    // Loaded once and kept: the engine cannot be unloaded from a running program.
    static const TBrowserEngine* engine = nullptr;
    if (engine)
        return engine;
    const QString file = ModuleFile().isEmpty() ? DefaultModuleFile() : ModuleFile();
    // Fills Error only when the caller passed one, and always yields nullptr.
    const auto fail = [&](const QString& reason) -> const TBrowserEngine* {
        if (error)
            *error = Translated(QT_TRANSLATE_NOOP("quillet", "无法加载登录浏览器：%1\r\n%2"))
                         .arg(file, reason);
        return nullptr;
    };
    // RTLD_NOW resolves every symbol now, so a missing dependency fails here rather than at a
    // later call; RTLD_LOCAL keeps the module's symbols out of the global scope.
    void* handle = dlopen(file.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return fail(QString::fromLocal8Bit(dlerror()));
    const auto entry = reinterpret_cast<TBrowserEngineEntry>(dlsym(handle, BrowserEngineEntry));
    const TBrowserEngine* found = entry ? entry() : nullptr;
    // Only a successful load is kept in the static, so after a failure the next call tries again.
    if (!found || found->Version != BrowserEngineVersion) {
        dlclose(handle);
        return fail(QStringLiteral("not a browser module of this version"));
    }
    engine = found;
    return engine;
}

// The flag is set before the wake, so the woken loop sees it when it checks its condition.
void TEventWait::Finish() {
    m_done = true;
    if (TMessagePump* pump = CurrentMessagePump())
        pump->Wake();
    if (m_loop)
        m_loop->quit();
}

bool WaitForEvent(TEventWait& wait, int timeoutMs) {
    bool timedOut = false;
    // The timer lives on this stack and dies on return, so its handler, which captures locals,
    // cannot fire after the wait ends.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        timedOut = true;
        if (TMessagePump* pump = CurrentMessagePump())
            pump->Wake();
        if (wait.m_loop)
            wait.m_loop->quit();
    });
    timer.start(timeoutMs);
    if (TMessagePump* pump = CurrentMessagePump()) {
        pump->Run([&] { return wait.m_done || timedOut; });
        // Finished wins even when the timer also fired: with 3000 ms, an answer at 1200 ms gives
        // true, and no answer by 3000 ms gives false.
        return wait.m_done;
    }
    QEventLoop loop;
    // Published so Finish and the timer can quit this loop; exec is repeated because it may return
    // with neither flag set.
    wait.m_loop = &loop;
    while (!wait.m_done && !timedOut)
        loop.exec();
    // Cleared so a Finish that comes after the wait does not touch the destroyed loop.
    wait.m_loop = nullptr;
    return wait.m_done;
}

} // namespace quillet
