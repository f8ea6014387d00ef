/*
 * Checks what a visitor's requests ask and gathers what they tell of the terminal. The free
 * functions judge names, values and sizes; the methods use them and keep what passes, and a
 * refused request changes nothing. A granted shell closes the door to further pty and env
 * requests, while window changes and typed data are still taken. The codeset is worked out only
 * when the terminal is asked for, so the order in which locale variables arrive does not matter.
 */
#include "server/visitor_requests.h"

#include <algorithm>

namespace server {

namespace {

bool plain_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
}

bool window_size(long long columns, long long rows) {
    return columns >= 1 && rows >= 1 && columns <= largest_window_side &&
           rows <= largest_window_side;
}

} // namespace

bool accepted_environment(std::string_view name, std::string_view value) {
    bool locale_name = name == "LANG";
    // The bare prefix "LC_" must fail here, since all_of is true of an empty rest.
    if (name.starts_with("LC_") && name.size() > 3 && name.size() <= 32) {
        locale_name = std::all_of(name.begin() + 3, name.end(),
                                  [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
    }
    if (!locale_name || value.size() > 64) {
        return false;
    }
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return plain_name_character(c) || c == '@'; });
}

std::string locale_name_codeset(std::string_view locale) {
    if (locale.empty()) {
        return {};
    }
    const std::size_t dot = locale.find('.');
    if (dot == std::string_view::npos) {
        return "ANSI_X3.4-1968";
    }
    // "de_DE.UTF-8@euro" gives "UTF-8". With no '@' the length comes out huge and substr cuts it
    // at the end.
    const std::string_view codeset = locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
    return codeset.empty() ? "ANSI_X3.4-1968" : std::string(codeset);
}

std::string plain_terminal_name(std::string_view term) {
    if (term.empty() || term.size() > 64) {
        return {};
    }
    if (!std::all_of(term.begin(), term.end(), plain_name_character)) {
        return {};
    }
    if (term.front() == '.' || term.front() == '-') {
        return {};
    }
    return std::string(term);
}

bool VisitorRequests::pty(std::string_view term, long long columns, long long rows) {
    if (pty_ || shell_) {
        return false;
    }
    pty_ = true;
    terminal_.term = plain_terminal_name(term);
    // A size out of range does not refuse the pty: the size held before stays.
    if (window_size(columns, rows)) {
        terminal_.columns = static_cast<int>(columns);
        terminal_.rows = static_cast<int>(rows);
    }
    return true;
}

bool VisitorRequests::env(std::string_view name, std::string_view value) {
    if (shell_ || !accepted_environment(name, value)) {
        return false;
    }
    if (name == "LC_ALL") {
        lc_all_ = value;
    } else if (name == "LC_CTYPE") {
        lc_ctype_ = value;
    } else if (name == "LANG") {
        lang_ = value;
    }
    // Any other LC_* is taken, as sshd takes it, and plays no part.
    return true;
}

bool VisitorRequests::window_change(long long columns, long long rows) {
    if (!window_size(columns, rows)) {
        return false;
    }
    terminal_.columns = static_cast<int>(columns);
    terminal_.rows = static_cast<int>(rows);
    return true;
}

bool VisitorRequests::shell() {
    // The show needs a terminal: a shell without one is refused.
    if (!pty_ || shell_) {
        return false;
    }
    shell_ = true;
    return true;
}

std::size_t VisitorRequests::data(std::string_view bytes) {
    // The inner min keeps the unsigned subtraction from wrapping should the input already exceed
    // the capacity.
    const std::size_t room = input_capacity_ - std::min(input_capacity_, early_input_.size());
    const std::size_t taken = std::min(room, bytes.size());
    early_input_.append(bytes.substr(0, taken));
    return taken;
}

VisitorTerminal VisitorRequests::terminal() const {
    VisitorTerminal terminal = terminal_;
    // The first non-empty value decides alone, even if it names no codeset: LC_ALL=C beside
    // LANG=en_US.UTF-8 gives ANSI_X3.4-1968.
    for (const std::string* locale : {&lc_all_, &lc_ctype_, &lang_}) {
        if (!locale->empty()) {
            terminal.codeset = locale_name_codeset(*locale);
            break;
        }
    }
    return terminal;
}

} // namespace server
