// The requests on a visitor's session channel before the show, as libssh
// hands them over (pty-req, env, window-change, shell, and keys sent ahead):
// which are granted, and what the show is then told of the visitor's
// terminal. Nothing here does I/O, so every rule can be fed a stranger's
// values directly (tests, fuzz/fuzz_visitor_requests.cpp).
//
// The rules (RFC 4254 section 6 names the requests):
//   pty-req         once, before the shell; a terminal name that is not
//                   plain is kept as none, a size no terminal has as 80x24
//   env             before the shell: LANG and LC_* with a plain value only
//   window-change   any time; a size no terminal has is refused, the old
//                   size kept
//   shell           once, after a pty (the show needs a terminal)
//   data            keys typed ahead, kept up to the link's input bound
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

// What the pty request told of the visitor's terminal.
struct VisitorTerminal {
    std::string term; // as sent, if it is a plain terminal name; else empty
    int columns = 80;
    int rows = 24;
    // The character set the visitor's locale names (LC_ALL, LC_CTYPE or
    // LANG from its env requests, in that order); empty: UTF-8.
    std::string codeset;
};

// The largest window side taken from a visitor.
constexpr int largest_window_side = 1000;

// The character set a locale's name stands for: its codeset part
// ("de_DE.ISO-8859-1@euro": "ISO-8859-1"), and ASCII ("ANSI_X3.4-1968")
// for C, POSIX and any other name without one (ASCII is right on every
// terminal); empty for an empty name (none was sent).
std::string locale_name_codeset(std::string_view locale);

// Whether an env request is taken: LANG and LC_* only (as Debian's sshd
// has it), with a value that is a plain locale name (letters, digits and
// . _ @ + -, at most 64).
bool accepted_environment(std::string_view name, std::string_view value);

// The terminal name from a pty request when it is a plain name (letters,
// digits and . _ + -, at most 64 of them); empty otherwise. It picks a
// terminfo entry, so nothing else may pass.
std::string plain_terminal_name(std::string_view term);

class VisitorRequests {
  public:
    // `input_capacity`: the most keys kept before the show takes them.
    explicit VisitorRequests(std::size_t input_capacity) : input_capacity_(input_capacity) {}

    // Each true when granted.
    bool pty(std::string_view term, long long columns, long long rows);
    bool env(std::string_view name, std::string_view value);
    bool window_change(long long columns, long long rows);
    bool shell();
    // Keys sent ahead of the show: how many of them are kept (the rest is
    // left with libssh, whose window then stays shut).
    std::size_t data(std::string_view bytes);

    bool shell_granted() const { return shell_; }
    // The terminal as the pty request, window changes and env requests
    // told of it.
    VisitorTerminal terminal() const;
    std::string& early_input() { return early_input_; }

  private:
    std::size_t input_capacity_;
    bool pty_ = false;
    bool shell_ = false;
    VisitorTerminal terminal_;
    std::string lc_all_, lc_ctype_, lang_;
    std::string early_input_;
};

} // namespace server
