// A terminal in the test's own process, on the machine's simulated time: a
// show session's link whose far end is libvterm. It answers what xterm
// answers (cursor position, DA1, DECRQSS and DECRQM by libvterm itself, the
// colour queries OSC 4/10/11 here), applies the colour sets and resets,
// and can be slow: its replies a round trip late or never, its reading at
// a few bytes a second. What a person types comes at the times a test says.
#pragma once

#include "session/link.h"
#include "virtual_pc/clock.h"
#include "support/vterm_session.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <vterm.h>

namespace skenzatron_test {

struct SimulatedTerminalOptions {
    int columns = 100;
    int rows = 30;
    // Written to the screen before the show starts, as the shell left it.
    std::string before = "user@host:~$ skenzatron\r\n";
    Answers answers = Answers::like_xterm;
    // Every reply reaches the show this long after the terminal read the
    // question.
    vpc::Nanos reply_delay{0};
    // Bytes a second the terminal reads of the show's output (0: all at
    // once); the rest waits on the link.
    std::size_t read_rate = 0;
    // Colour questions are answered, but sets of the colours change nothing
    // (as konsole's).
    bool colour_sets_ignored = false;
    // The colour questions' answers come this much later than the others
    // (as konsole's under load).
    vpc::Nanos colour_reply_delay{0};
    // The terminal reads UTF-8; else 8-bit characters (ISO-8859-1).
    bool utf8 = true;
    // A terminal of the VT100 kind that reads no strings: the body of an
    // OSC or DCS is printed as text (as the Linux console does with an OSC
    // it does not know), and so is the final byte of a CSI with an
    // intermediate (as qterminal and zutty do with DECRQM). It answers DA1,
    // the cursor position and the status question only.
    bool vt100_only = false;
    // What it answers to DA2 (libvterm's own answer replaced): xterm's.
    std::string secondary_attributes = "\x1b[>41;379;0c";
};

class SimulatedTerminal final : public session::Link {
  public:
    SimulatedTerminal(const vpc::Clock& clock, SimulatedTerminalOptions options = {});
    ~SimulatedTerminal() override;
    SimulatedTerminal(const SimulatedTerminal&) = delete;
    SimulatedTerminal& operator=(const SimulatedTerminal&) = delete;

    int fd() const override { return -1; }
    std::size_t read_some(std::span<std::uint8_t> buffer) override;
    bool write(std::string_view bytes) override;
    bool closed() const override;

    // A person types `bytes` now.
    void type(std::string_view bytes);
    // The terminal's other side closes now: nothing more is read or sent.
    void hang_up();
    // The window takes a new size (the terminal keeps what fits).
    void resize(int columns, int rows);
    // Reads what the terminal may have read by now.
    void catch_up();

    std::string row_text(int row) const;
    CellView cell(int row, int column) const;
    VTermPos cursor() const;
    bool cursor_visible() const { return cursor_visible_; }
    ColourState colours() const;
    // A cell's colour as the terminal shows it, in RGB (its defaults and
    // indexed colours looked up).
    VTermColor shown(VTermColor colour) const;
    // Replies and typed bytes not yet read by the show, due or not.
    std::size_t unread_input() const { return to_show_.size(); }
    bool screen_contains(std::string_view text) const;
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    // Every byte the show wrote, and how much of it the terminal has read.
    const std::string& written() const { return written_; }
    std::size_t bytes_read() const { return read_; }
    // How often the show looked for input after the hang-up.
    std::size_t reads_after_hang_up() const { return reads_after_hang_up_; }
    std::size_t writes_after_hang_up() const { return writes_after_hang_up_; }

  private:
    struct Timed {
        vpc::Nanos at;
        std::string bytes;
    };
    static void on_output(const char* s, std::size_t len, void* user);
    static int on_osc(const char* command, std::size_t len, void* user);
    static int on_settermprop(VTermProp prop, VTermValue* value, void* user);
    void handle_osc(std::string_view command);
    void answer(std::string_view reply, vpc::Nanos later = vpc::Nanos{0});

    const vpc::Clock& clock_;
    SimulatedTerminalOptions options_;
    int columns_;
    int rows_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermState* state_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    VTermParserCallbacks fallbacks_{};
    WholeStrings whole_;
    std::string written_;
    std::size_t read_ = 0;
    double read_tokens_ = 0;
    std::optional<vpc::Nanos> tokens_at_;
    vpc::Nanos reading_at_{0};  // when the terminal read what it answers now
    std::deque<Timed> to_show_; // replies and typed bytes, in time order
    std::optional<vpc::Nanos> hung_up_at_;
    bool cursor_visible_ = true;
    std::size_t garbage_sent_ = 0;
    std::size_t reads_after_hang_up_ = 0;
    std::size_t writes_after_hang_up_ = 0;
};

} // namespace skenzatron_test
