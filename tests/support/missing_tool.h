// A test that needs a tool this machine may lack (DOSBox, tmux, a locale)
// skips itself where the tool is missing, so that a developer's machine
// without it still runs the rest. Where the run says every tool is there
// (SKENZATRON_REQUIRE_TOOLS=1, as CI sets it), a missing tool is a failure:
// a skip there would let every fault the test guards pass unseen.
#pragma once

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace test_support {

inline bool every_tool_required() {
    const char* required = std::getenv("SKENZATRON_REQUIRE_TOOLS");
    return required != nullptr && std::strcmp(required, "1") == 0;
}

} // namespace test_support

// Use as a statement in a test body or SetUp: it returns from it.
#define SKIP_FOR_MISSING_TOOL(why)                                                                 \
    do {                                                                                           \
        if (::test_support::every_tool_required()) {                                               \
            FAIL() << why << " (SKENZATRON_REQUIRE_TOOLS=1: every tool must be here)";             \
        }                                                                                          \
        GTEST_SKIP() << why;                                                                       \
    } while (false)
