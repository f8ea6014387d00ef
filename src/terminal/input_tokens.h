// Splits what a terminal sends into bytes and escape sequences. A lone Esc is
// told apart from the start of a sequence by a short timeout; a string (OSC,
// DCS) is never a key, so it is given longer to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace terminal {

using Nanos = std::chrono::nanoseconds;

// How a string ended: ST (ESC \\), BEL, or a bare ESC as rxvt-unicode ends its
// colour replies (the ESC then counts as the terminator, never as a key).
enum class StringEnd : std::uint8_t { none, st, bel, bare_escape };

struct Token {
    enum class Kind : std::uint8_t {
        byte,        // any byte outside a sequence
        csi,         // ESC [ params intermediates final
        ss3,         // ESC O final
        osc,         // ESC ] payload (BEL or ST)
        dcs,         // ESC P payload ST
        escaped,     // ESC and one more byte: Alt and a key
        lone_escape, // ESC and nothing else in time
    };
    Kind kind = Kind::byte;
    std::uint8_t byte = 0; // the byte, the final byte or the byte after ESC
    std::string params;    // CSI parameter bytes; OSC/DCS payload
    std::string intermediates;
    StringEnd end = StringEnd::none; // OSC and DCS only
    friend bool operator==(const Token&, const Token&) = default;
};

class InputTokenizer {
  public:
    static constexpr Nanos escape_timeout = std::chrono::milliseconds(50);
    // While replies are still to come, a sequence split by a slow link is
    // waited for this long before its Esc counts as a key.
    static constexpr Nanos reply_escape_timeout = std::chrono::milliseconds(300);
    // A string, or a CSI only a terminal sends (`?`, `>` or `$`), left
    // unfinished this long after it began is dropped.
    static constexpr Nanos string_timeout = std::chrono::milliseconds(1000);
    // Longer sequences are read to their end and then dropped.
    static constexpr std::size_t max_params = 64;
    static constexpr std::size_t max_payload = 512;

    void feed(std::uint8_t byte, Nanos now, std::vector<Token>& out);
    // Ends a sequence that has been left unfinished for too long.
    void expire(Nanos now, std::vector<Token>& out);
    // When expire() will next have something to do.
    std::optional<Nanos> deadline() const;
    // Until `until`, replies may still come: an Esc that arrives before then
    // waits reply_escape_timeout for the rest of its sequence.
    void set_reply_window(Nanos until) { reply_window_ = until; }

  private:
    enum class State : std::uint8_t {
        ground,
        escape,
        csi,
        linux_function_key, // ESC [ [ letter
        ss3,
        string,
        string_escape,
    };

    void start(State state, Nanos now);
    void finish(Token token, std::vector<Token>& out);
    void ground_byte(std::uint8_t byte, Nanos now, std::vector<Token>& out);
    // A sequence that cannot be a key: it waits for string_timeout.
    bool only_a_reply() const;
    Nanos timeout() const;

    State state_ = State::ground;
    Token token_;
    bool overflowed_ = false;
    Nanos last_byte_{0};
    Nanos began_{0};
    Nanos reply_window_{0};
};

} // namespace terminal
