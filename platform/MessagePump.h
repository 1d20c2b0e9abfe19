#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace quillet {

// What the UI thread does while it waits for a worker: a GUI installs a pump that keeps its
// event loop dispatching (timers, input, painting); headless programs install none and the
// waiting thread simply blocks.
class TMessagePump {
public:
    virtual ~TMessagePump() = default;

    // Dispatches events until done() is true. Returns only then; calls may nest (a handler run
    // inside may start its own wait, which returns first). An exception that leaves a handler
    // run inside ends the wait and passes to the caller.
    virtual void Run(const std::function<bool()>& done) = 0;

    // Called from any thread after a done() condition has become true; wakes Run.
    virtual void Wake() = 0;
};

// The installed pump, or nullptr. Not owned. Safe to call from any thread.
TMessagePump* CurrentMessagePump();
void SetMessagePump(TMessagePump* pump);
// Wakes the installed pump, if any, from any thread. The pump cannot be uninstalled or
// destroyed meanwhile, so a worker never reaches a pump that is gone.
void WakeMessagePump();

// Runs work on a new thread and returns when it has finished (rethrowing what it threw),
// keeping the installed pump dispatching meanwhile. The finished flag is the only value both
// threads touch while both run. When a handler run during the wait throws, the worker is
// still waited for (without dispatching) before that exception passes on.
void RunWhilePumping(std::function<void()> work);

// Lets the installed pump dispatch what is waiting now (input, due timers, painting) and then
// returns: a wait like any other, so other handlers run meanwhile. Long work on the UI thread
// calls it between slices so the window never freezes. Without a pump it returns at once.
void PumpPendingEvents();

// A pump over the Qt event loop of the calling thread (QtCore only): it blocks on events,
// never polls. Needs a QCoreApplication (or QApplication). The pumps of one thread share the
// list of waiting loops, so a wake reaches every wait whichever pump started it, and waits
// outlive the pump object that started them.
class TQtMessagePump : public TMessagePump {
public:
    TQtMessagePump();
    // Uninstalls the pump when it is the installed one.
    ~TQtMessagePump() override;
    TQtMessagePump(const TQtMessagePump&) = delete;
    TQtMessagePump& operator=(const TQtMessagePump&) = delete;

    void Run(const std::function<bool()>& done) override;
    void Wake() override;

private:
    struct Waits;
    static std::shared_ptr<Waits> ThreadWaits();

    std::shared_ptr<Waits> m_waits;
};

} // namespace quillet
