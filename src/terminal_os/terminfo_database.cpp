#include "terminal_os/terminfo_database.h"

#include <array>
#include <string>

// The terminfo library's own header defines macros for every capability
// name (columns, lines...): it is kept to this file.
#include <curses.h>
#include <term.h>

namespace terminal {

namespace {

constexpr int direct_colours = 1 << 24;

struct Entry {
    bool found = false;
    bool rgb = false;
    bool tc = false;
    int colors = 0;
    bool linux_palette = false;
    bool cursor_addressing = false;
    bool back_colour_erase = false;
};

// tigetstr answers (char*)-1 for a name that is not a string capability and
// nullptr for one the entry lacks.
std::string_view string_capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) {
        return {};
    }
    return value;
}

// tigetflag and tigetnum answer -1 for a name that is not a capability of
// that type, and 0 / -2 for one the entry lacks.
Entry read_entry(const std::string& name) {
    Entry entry;
    int error = 0;
    // No file descriptor: nothing is asked of or sent to the terminal, and
    // the library keeps its hands off the tty's modes.
    if (name.empty() || setupterm(name.c_str(), -1, &error) != OK) {
        // ncurses keeps what it read of an entry it refuses (a generic or
        // hardcopy terminal) as the current terminal: freed here too.
        if (cur_term != nullptr) {
            del_curterm(cur_term);
        }
        return entry;
    }
    entry.found = true;
    entry.rgb = tigetflag("RGB") > 0;
    entry.tc = tigetflag("Tc") > 0;
    entry.back_colour_erase = tigetflag("bce") > 0;
    const int colors = tigetnum("colors");
    entry.colors = colors > 0 ? colors : 0;
    entry.linux_palette = string_capability("initc").starts_with("\x1b]P");
    entry.cursor_addressing = !string_capability("cup").empty();
    del_curterm(cur_term);
    return entry;
}

bool is_direct(const Entry& entry) {
    return entry.rgb || entry.tc || entry.colors >= direct_colours;
}

} // namespace

std::string direct_entry_name(std::string_view term) {
    // The colour-count suffixes of the terminfo naming scheme (see
    // term(7)): the family is what stands before them.
    constexpr std::array<std::string_view, 6> suffixes = {"-256color", "-88color", "-16color",
                                                          "-8color",   "-color",   "-direct"};
    for (const std::string_view suffix : suffixes) {
        if (term.ends_with(suffix)) {
            term.remove_suffix(suffix.size());
            break;
        }
    }
    if (term.empty()) {
        return {};
    }
    return std::string(term) + "-direct";
}

TerminfoColours read_terminfo(std::string_view term) {
    TerminfoColours result;
    const Entry own = read_entry(std::string(term));
    if (!own.found) {
        return result;
    }
    result.found = true;
    result.rgb = own.rgb;
    result.tc = own.tc;
    result.colors = own.colors;
    result.linux_palette = own.linux_palette;
    result.cursor_addressing = own.cursor_addressing;
    result.back_colour_erase = own.back_colour_erase;
    // The database keeps a -direct entry for each terminal that draws SGR
    // 38;2 in exact colours (mlterm, xterm, st, kitty...), also where the
    // usual TERM names only 8 or 256.
    if (const std::string direct = direct_entry_name(term); !direct.empty() && direct != term) {
        result.direct_variant = is_direct(read_entry(direct));
    }
    return result;
}

} // namespace terminal
