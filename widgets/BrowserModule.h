#pragma once

#include <QString>

class QEventLoop;

namespace quillet {

struct TBrowserEngine;

// An answer that arrives through the event loop (a script's value, a cookie's removal). Hold it
// in a std::shared_ptr shared with the answering callback: the answer may come after the wait.
class TEventWait {
public:
    bool Done() const { return m_done; }
    // Called by the answer; wakes the wait when one runs.
    void Finish();

private:
    friend bool WaitForEvent(TEventWait& wait, int timeoutMs);
    bool m_done = false;
    QEventLoop* m_loop = nullptr;
};

// Waits until Wait is finished or TimeoutMs has passed, through the installed message pump (or
// a local event loop without one). Other handlers run meanwhile. True when it was finished.
bool WaitForEvent(TEventWait& wait, int timeoutMs);

// Where the browser module is loaded from; empty (the default): libquillet_browser.so in the
// program's folder, else in ../lib/quillet/ from it (installed). Only a path set before the
// module is first loaded counts.
void SetBrowserModuleFile(const QString& file);
// The browser module, loaded on first use; nullptr when it cannot be loaded, with the reason in
// Error.
const TBrowserEngine* LoadBrowserEngine(QString* error = nullptr);
} // namespace quillet
