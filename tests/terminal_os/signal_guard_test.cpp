// One guard of the signals at a time: a second would take the first's
// handlers and, gone first, leave the terminal unguarded.
#include "terminal_os/signals.h"

#include <csignal>
#include <gtest/gtest.h>
#include <optional>

namespace {

using terminal::GuardTaken;
using terminal::SignalGuard;

TEST(SignalGuard, ASecondIsRefusedAndTheFirstKeepsGuarding) {
    SignalGuard first;
    EXPECT_THROW({ const SignalGuard second; }, GuardTaken);
    // The refusal took nothing from the first: a SIGTERM is still noted for
    // the main thread, not the end of the process.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(first.take().terminate, SIGTERM);
}

TEST(SignalGuard, OnceGoneAnotherMayGuardAndFindsNoSignalOfTheFirst) {
    {
        const SignalGuard first;
        ASSERT_EQ(::raise(SIGHUP), 0);
    }
    std::optional<SignalGuard> second;
    EXPECT_NO_THROW(second.emplace());
    EXPECT_EQ(second->take().terminate, 0);
}

} // namespace
