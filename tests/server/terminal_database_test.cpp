// The terminal database as the listener keeps it for every visitor's process:
// the answers looked up by name, and the pages they are kept in read-only, so
// that no process forked from the listener writes (and so copies) them.
#include "server/terminal_database.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

using server::TerminalDatabase;
using terminal::TerminfoColours;

// An entry marked as found, told from the others by its colour count alone.
TerminfoColours colours(int count) {
    TerminfoColours entry;
    entry.found = true;
    entry.colors = count;
    return entry;
}

TEST(TerminalDatabase, FindsEachNameItWasGivenAndNoOther) {
    // One character past the limit and exactly at it: the first name is left out, the second kept.
    const std::string too_long(TerminalDatabase::longest_name + 1, 'x');
    const std::string longest(TerminalDatabase::longest_name, 'y');
    const TerminalDatabase database({{"xterm", colours(8)},
                                     {"vt100", colours(0)},
                                     {"xterm-256color", colours(256)},
                                     {"xterm", colours(16)}, // a second "xterm": the first counts
                                     {"", colours(1)},
                                     {too_long, colours(2)},
                                     {longest, colours(3)},
                                     {"a", colours(4)}});
    // Eight entries go in; the second "xterm", the empty name and the overlong one do not count.
    EXPECT_EQ(database.size(), 5U);
    // No value means the name is not to be found, which differs from vt100's 0, an entry found
    // with no colours. "xterm-256" and "xterm-256colorx" are a shorter and a longer neighbour of a
    // stored name, so a match on a prefix would show here.
    const struct {
        std::string term;
        std::optional<int> colors;
    } cases[] = {{"xterm", 8},
                 {"vt100", 0},
                 {"xterm-256color", 256},
                 {longest, 3},
                 {"a", 4},
                 {"xterm-256", std::nullopt},
                 {"xterm-256colorx", std::nullopt},
                 {"", std::nullopt},
                 {too_long, std::nullopt},
                 {"b", std::nullopt},
                 {"XTERM", std::nullopt}};
    for (const auto& c : cases) {
        const auto found = database.find(c.term);
        ASSERT_EQ(found.has_value(), c.colors.has_value()) << c.term;
        if (found) {
            EXPECT_EQ(found->colors, *c.colors) << c.term;
        }
    }
}

// Both a database made from nothing and one whose only entry has an unusable name.
TEST(TerminalDatabase, AnEmptyOneFindsNothing) {
    EXPECT_FALSE(TerminalDatabase().find("xterm"));
    EXPECT_FALSE(TerminalDatabase({{"", colours(8)}}).find(""));
}

// The permissions /proc/self/maps gives the mapping that holds `address`.
std::string permissions_at(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        // Four permission letters, as in "r--p", and the terminating null that %4s adds.
        char permissions[5] = {};
        // The upper end is exclusive: in 1000-2000 the address 2000 belongs to the next mapping,
        // if there is one.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, permissions) == 3 &&
            wanted >= low && wanted < high) {
            return permissions;
        }
    }
    // No mapping holds the address; the empty string then fails a comparison with "r--p".
    return {};
}

TEST(TerminalDatabase, ItsPagesAreReadOnlyOnceFilled) {
    const TerminalDatabase database({{"xterm", colours(8)}, {"vt100", colours(0)}});
    // The first and the last byte are both looked up, because the storage may span several pages.
    const auto storage = database.storage();
    ASSERT_FALSE(storage.empty());
    EXPECT_EQ(permissions_at(storage.data()), "r--p");
    EXPECT_EQ(permissions_at(storage.data() + storage.size() - 1), "r--p");
    // A write anywhere in them faults, in the listener as in a visitor.
    EXPECT_DEATH(*const_cast<std::byte*>(storage.data()) = std::byte{1}, "");
}

TEST(TerminalDatabase, TheInstalledOneAnswersAsTheTerminfoLibraryDoes) {
    const TerminalDatabase database = TerminalDatabase::read_installed();
    // Without this, an empty database would agree with the library wherever that finds nothing
    // either.
    ASSERT_GT(database.size(), 0U);
    for (const char* term : {"xterm-256color", "xterm", "linux", "screen", "vt100", "dumb"}) {
        const TerminfoColours expected = terminal::read_terminfo(term);
        const auto found = database.find(term);
        // A name the machine does not have is no failure, as long as both sides miss it.
        ASSERT_EQ(found.has_value(), expected.found) << term;
        if (found) {
            EXPECT_EQ(*found, expected) << term;
        }
    }
    EXPECT_FALSE(database.find("no-such-terminal-here"));
}

} // namespace
