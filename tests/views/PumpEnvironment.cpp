#include "platform/MessagePump.h"

#include <gtest/gtest.h>
#include <memory>

namespace quillet::test {
namespace {

// Every views test waits through the real Qt message pump, as the window does: timers and
// deferred calls run during each request.
class PumpEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_pump = std::make_unique<TQtMessagePump>();
        SetMessagePump(m_pump.get());
    }
    void TearDown() override { m_pump.reset(); }

private:
    std::unique_ptr<TQtMessagePump> m_pump;
};

const ::testing::Environment* const g_pump =
    ::testing::AddGlobalTestEnvironment(new PumpEnvironment);

} // namespace
} // namespace quillet::test
