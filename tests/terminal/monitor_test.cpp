// The terminal as a monitor of the virtual PC, with a program of its own
// rather than the show: a change of one DAC entry changes the one terminal
// colour that shows it, and nothing else.
#include "terminal_checks.h"
#include "vterm_session.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace skenzatron_test {
namespace {

// The terminal's colour slot an OSC sets ("4;4", "10", "11"), or "".
std::string slot_set(const std::string& command) {
    const std::size_t at = command.rfind(";rgb:");
    return at == std::string::npos ? "" : command.substr(0, at);
}

TEST(Monitor, OneDacEntryChangesOneTerminalColour) {
    ::setenv("SKENZATRON_PATH", ONE_DAC_ENTRY_PROGRAM_PATH, 1);
    VtermSession s;
    ::unsetenv("SKENZATRON_PATH");
    const CursorLook before = cursor_look(s);
    ASSERT_TRUE(s.pump_until([&] { return s.screen_contains("blue green"); }));
    // PC blue is the terminal's colour 4; the program lowers it, then puts
    // it back.
    const auto lowered = [&] {
        for (const VtermSession::Osc& osc : s.oscs()) {
            if (slot_set(osc.command) == "4;4" &&
                !same_colours(s.colours(), VtermSession::user_colours())) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(s.pump_until(lowered)) << "colour 4 never followed its DAC entry";
    ASSERT_TRUE(s.pump_until([&] {
        return same_colours(s.colours(), VtermSession::user_colours());
    })) << "colour 4 never came back with its entry";
    s.send("x");
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // From the first set of colour 4 on (the start-up probe's own sets come
    // before), no other colour was set.
    bool following = false;
    for (const VtermSession::Osc& osc : s.oscs()) {
        const std::string slot = slot_set(osc.command);
        following = following || slot == "4;4";
        if (following && !slot.empty()) {
            EXPECT_EQ(slot, "4;4") << "set: " << osc.command;
        }
    }
    const std::vector<std::string> faults = terminal_faults(s, before);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

} // namespace
} // namespace skenzatron_test
