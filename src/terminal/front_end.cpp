#include "terminal/front_end.h"

#include <algorithm>
#include <array>

namespace terminal {

namespace {

constexpr std::string_view sync_begin = "\x1b[?2026h";
constexpr std::string_view sync_end = "\x1b[?2026l";

PaletteProtocol protocol_for(const FrontEndSettings& settings) {
    if (settings.term == "linux") {
        return PaletteProtocol::linux_console;
    }
    if (settings.term.empty() || settings.term == "dumb") {
        return PaletteProtocol::none;
    }
    return PaletteProtocol::osc;
}

// The Linux console cannot report its colours; its palette at boot is the
// VGA's own (the kernel's default_red/grn/blu tables, drivers/tty/vt/vt.c).
UserColours linux_console_colours() {
    UserColours user;
    for (std::size_t i = 0; i < 16; ++i) {
        const Rgb c = vga_colour_ansi_order(i);
        user.palette[i] = Rgb16{static_cast<std::uint16_t>(c.red * 0x101u),
                                static_cast<std::uint16_t>(c.green * 0x101u),
                                static_cast<std::uint16_t>(c.blue * 0x101u)};
    }
    return user;
}

bool blank_cell(std::uint16_t word) {
    const vpc::Cell cell = vpc::word_cell(word);
    return (cell.character == 0x00 || cell.character == 0x20 || cell.character == 0xFF) &&
           (cell.attribute & 0x70) == 0;
}

} // namespace

bool whole_screen_dark(const TextColours& colours) {
    return std::all_of(colours.colours.begin(), colours.colours.end(),
                       [](const Rgb& c) { return c == Rgb{}; });
}

std::optional<KeyPrompt> key_prompt(std::span<const std::uint16_t> page) {
    constexpr std::string_view asks = "press any key";
    const auto character = [&](int row, int column) {
        return vpc::word_cell(page[static_cast<std::size_t>(row * vpc::screen_columns + column)])
            .character;
    };
    const auto lower = [](std::uint8_t c) {
        return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
    };
    for (int row = 0; row < vpc::screen_rows; ++row) {
        for (int start = 0; start + static_cast<int>(asks.size()) <= vpc::screen_columns; ++start) {
            int matched = 0;
            while (matched < static_cast<int>(asks.size()) &&
                   lower(character(row, start + matched)) ==
                       static_cast<std::uint8_t>(asks[static_cast<std::size_t>(matched)])) {
                ++matched;
            }
            if (matched < static_cast<int>(asks.size())) {
                continue;
            }
            // The words go on up to two spaces in a row or a character
            // that is not plain text (the picture's blocks and lines).
            int end = start + matched;
            while (end < vpc::screen_columns) {
                const std::uint8_t c = character(row, end);
                const bool two_spaces =
                    c == ' ' && (end + 1 == vpc::screen_columns || character(row, end + 1) == ' ');
                if (c < 0x20 || c > 0x7E || two_spaces) {
                    break;
                }
                ++end;
            }
            return KeyPrompt{row, end};
        }
    }
    return std::nullopt;
}

FrontEnd::FrontEnd(vpc::Machine& machine, Tty& tty, const FrontEndSettings& settings)
    : machine_(machine), tty_(tty), protocol_(protocol_for(settings)),
      probe_(TerminalEnvironment::read(settings.term, settings.colorterm, settings.in_tmux,
                                       settings.in_screen),
             protocol_, false),
      screen_(80, 24, probe_.capabilities().colour_depth()), palette_(protocol_) {
    screen_.set_back_colour_erase(erases_in_colour());
    depth_ = screen_.depth();
    if (protocol_ == PaletteProtocol::linux_console) {
        palette_.learn(linux_console_colours());
    }
}

FrontEnd::~FrontEnd() {
    if (started_ && !finished_) {
        std::string out;
        leave(out);
        tty_.write_all(out);
        tty_.give_back();
    }
}

void FrontEnd::start() {
    started_ = true;
    // A crash from the moment the terminal is taken (while it is asked what
    // it shows, say) must give it back too: published before it is taken.
    update_emergency();
    tty_.take();
    const auto [columns, rows] = tty_.size();
    screen_.resize(columns, rows);
    tty_.write_all(probe_.start(machine_.now()));
    expect_replies();

    // The console goes on where the shell left the cursor. Only the terminal
    // knows which row that is, so the inline part is drawn relative to it,
    // taking it to be at the window's bottom: rows below it come by line
    // feeds, as they would for any command's output.
    const int virtual_row = std::min(rows - 1, vpc::screen_rows - 1);
    machine_.bios().set_cursor(virtual_row, 0);
    screen_.anchor_relative(rows - 1, 0);
    screen_.set_offset(rows - 1 - virtual_row);

    start_dac_ = machine_.text_palette();
    seen_scrolls_ = machine_.console().scrolls();
    seen_text_ = machine_.text().generation();
    seen_bios_ = machine_.bios().generation();
    start_shape_changes_ = machine_.bios().shape_changes();
    seen_colours_ = text_colours(machine_.text_palette(), machine_.attributes().blink_enabled());
    seen_row_ = machine_.bios().row();
    seen_column_ = machine_.bios().column();
    dirty_ = false;
    update_emergency();

    machine_.on_retrace([this](long long) { on_retrace(); });
}

bool FrontEnd::erases_in_colour() const {
    const TerminfoColours& terminfo = probe_.capabilities().environment.terminfo;
    // An unknown terminal is taken to do as xterm does.
    return !terminfo.found || terminfo.back_colour_erase;
}

void FrontEnd::take_reply(const Reply& reply) {
    answered_ = true;
    if (std::holds_alternative<StatusReply>(reply)) {
        flow_.answered(machine_.now());
        expect_replies();
        return;
    }
    probe_.take(reply, machine_.now());
    // The next questions go out as soon as the answers allow them.
    if (const std::string more = probe_.next(); !more.empty()) {
        // An answer tells the user's cursor only if it was asked before the
        // show changed the cursor itself (the questions may go out after the
        // first frames, on a slow link).
        if (more.find("\x1b[?25$p") != std::string::npos && screen_.cursor_visible()) {
            own_cursor_before_asked_ = true;
        }
        tty_.write_all(more);
    }
    expect_replies();
    if (protocol_ != PaletteProtocol::linux_console) {
        palette_.learn(probe_.capabilities().colours_to_fade());
    }
    const ColourDepth depth = probe_.capabilities().colour_depth();
    if (depth != depth_) {
        depth_ = depth;
        screen_.set_depth(depth);
    }
    dirty_ = true; // a colour the fade may now follow
}

void FrontEnd::expect_replies() {
    input_.set_cursor_report_expected(probe_.cursor_report_outstanding());
    Nanos until = probe_.replies_expected_until();
    if (flow_.on_the_way() > 0) {
        // A frame's status answer may still come, split by a slow link.
        until = std::max(until, machine_.now() + FrameFlow::answer_lost);
    }
    input_.set_replies_expected_until(until);
}

void FrontEnd::deliver(std::vector<InputEvent>& events) {
    for (const InputEvent& event : events) {
        if (const auto* key = std::get_if<vpc::Keystroke>(&event)) {
            machine_.keyboard().press(*key, machine_.now());
        } else if (const auto* reply = std::get_if<Reply>(&event)) {
            take_reply(*reply);
        }
    }
    events.clear();
}

void FrontEnd::read_input(int timeout_ms) {
    std::array<std::uint8_t, 256> buffer{};
    std::vector<InputEvent> events;
    const std::size_t got = tty_.read_some(buffer, timeout_ms, signals_.wake_fd());
    if (got > 0) {
        input_.feed(std::span(buffer.data(), got), machine_.now(), events);
    }
    input_.expire(machine_.now(), events);
    deliver(events);
}

void FrontEnd::on_retrace() {
    handle_signals();
    read_input(0);
    present(false);
}

bool FrontEnd::screen_changed() const {
    const vpc::Bios& bios = machine_.bios();
    return dirty_ || machine_.text().generation() != seen_text_ ||
           machine_.console().scrolls() != seen_scrolls_ || bios.generation() != seen_bios_ ||
           bios.row() != seen_row_ || bios.column() != seen_column_ ||
           text_colours(machine_.text_palette(), machine_.attributes().blink_enabled()) !=
               seen_colours_;
}

int FrontEnd::cursor_style_for_bios() const {
    const std::uint16_t shape = machine_.bios().cursor_shape();
    const int start = (shape >> 8) & 0x1F;
    const int end = shape & 0x1F;
    // The VGA's cursor blinks; a tall one is a block, else an underline.
    return end - start >= 3 ? 1 : 3;
}

void FrontEnd::follow_dac(std::string& out, SlotColours& instead) {
    const std::array<vpc::DacColor, 16> now = machine_.text_palette();
    if (!colours_changed_ && now != start_dac_) {
        // No colour probe runs under the fade.
        colours_changed_ = true;
        probe_.give_up(machine_.now());
        if (!answered_) {
            // A terminal that answered nothing will not answer the frames'
            // status questions either.
            flow_.stop_asking();
        }
        expect_replies();
    }
    const Capabilities& caps = probe_.capabilities();
    const UserColours& user =
        protocol_ == PaletteProtocol::linux_console ? palette_.user() : caps.reported_colours();
    const SlotColours followed = followed_slots(user, start_dac_, now);
    // Cells drawn in a followed background are the page's blank cells too,
    // which cover the user's earlier output the page does not hold: where
    // the cells follow instead of the palette, the background that shows
    // the PC's black stays the user's.
    const SlotColours repainted = followed_slots(user, start_dac_, now, BlackSlots::keep);
    SlotColours on_palette{};
    for (std::size_t slot = 0; slot < colour_slots; ++slot) {
        if (palette_.user().slot(slot)) {
            on_palette[slot] = followed[slot];
        } else {
            instead[slot] = repainted[slot];
        }
    }
    palette_.show(on_palette, out);
    if (!out.empty()) {
        screen_.pen_was_reset();
    }
}

int FrontEnd::first_drawn_row() const {
    const std::span<const std::uint16_t> page = machine_.text().page();
    for (int row = 0; row < vpc::screen_rows; ++row) {
        for (int column = 0; column < vpc::screen_columns; ++column) {
            if (!blank_cell(page[static_cast<std::size_t>(row * vpc::screen_columns + column)])) {
                return row;
            }
        }
    }
    return machine_.bios().row();
}

void FrontEnd::keep_typing_in_view(std::string& out) {
    const vpc::Bios& bios = machine_.bios();
    if (!bios.cursor_visible()) {
        // Nothing is being typed: the picture stays at the top-left, but
        // for a prompt to press a key, which must be read to go on.
        cursor_hidden_in_picture_ = true;
        keep_prompt_in_view(out);
        return;
    }
    if (!cursor_hidden_in_picture_) {
        return; // the inline part's cursor, left where the window went dark
    }
    if (screen_.columns() < vpc::screen_columns) {
        // The line being typed, or the one just ended by a line feed (a
        // frame may bring the whole line and its line feed at once).
        const int row = bios.column() > 0 || bios.row() == 0 ? bios.row() : bios.row() - 1;
        screen_.wrap_row(row);
    }
    screen_.keep_row_visible(bios.row(), out);
}

void FrontEnd::keep_prompt_in_view(std::string& out) {
    const std::optional<KeyPrompt> prompt = key_prompt(machine_.text().page());
    if (!prompt) {
        return;
    }
    if (prompt->end_column > screen_.columns()) {
        screen_.wrap_row(prompt->row);
    }
    screen_.keep_row_visible(prompt->row, out);
}

void FrontEnd::present(bool force) {
    if (!started_ || finished_ || (!force && !screen_changed())) {
        return;
    }
    if (!force && !flow_.may_send(machine_.now())) {
        // The link has not taken the frames before: this one is dropped, and
        // a later one is drawn from the screen as it is then. The dark moment
        // is not lost with it: the window goes black at the next frame sent.
        went_dark_ =
            went_dark_ || whole_screen_dark(text_colours(machine_.attributes(), machine_.dac()));
        return;
    }
    vpc::Bios& bios = machine_.bios();
    const TextColours colours =
        text_colours(machine_.text_palette(), machine_.attributes().blink_enabled());
    std::string out;
    // Where the palette cannot follow the DAC, the cells drawn in a colour
    // follow it instead.
    SlotColours instead{};
    follow_dac(out, instead);
    const std::uint64_t scrolls = machine_.console().scrolls();
    if (phase_ == Phase::inline_text) {
        screen_.scroll_virtual(
            static_cast<int>(std::min<std::uint64_t>(scrolls - seen_scrolls_, vpc::screen_rows)));
        if (whole_screen_dark(colours) || went_dark_) {
            // Black the whole window, the user's earlier output with it.
            screen_.clear_to_black(out);
            phase_ = Phase::picture;
        } else {
            screen_.keep_row_visible(bios.row(), out);
        }
    }
    if (phase_ == Phase::picture) {
        keep_typing_in_view(out);
        screen_.draw(render(machine_.text().page(), colours, Look::exact_colours), out);
    } else {
        screen_.draw(render(machine_.text().page(), colours, Look::terminal_colours, instead), out);
    }

    // The user's own shape stays until the program sets one.
    const Capabilities& caps = probe_.capabilities();
    if (caps.cursor_style.known() && bios.shape_changes() != start_shape_changes_ &&
        bios.cursor_visible()) {
        const int style = cursor_style_for_bios();
        if (style != shown_style_) {
            out += "\x1b[" + std::to_string(style) + " q";
            shown_style_ = style;
        }
    }
    screen_.place_cursor(bios.row(), bios.column(), bios.cursor_visible(), out);

    seen_text_ = machine_.text().generation();
    seen_scrolls_ = scrolls;
    seen_bios_ = bios.generation();
    seen_row_ = bios.row();
    seen_column_ = bios.column();
    seen_colours_ = colours;
    dirty_ = false;
    send(out);
}

void FrontEnd::send(std::string& out) {
    if (out.empty()) {
        return;
    }
    if (probe_.capabilities().synchronized_output.value().value_or(false)) {
        out.insert(0, sync_begin);
        out += sync_end;
    }
    // What a crash handler writes must undo these bytes before they reach
    // the terminal, and what was there before them: a crash right after the
    // write (the first colour of the fade, say) would otherwise find only
    // the restore of the bytes before.
    update_emergency();
    if (flow_.asking()) {
        out += FrameFlow::question;
    }
    tty_.write_all(out);
    flow_.sent(out.size() - (flow_.asking() ? FrameFlow::question.size() : 0), machine_.now());
    out.clear();
    expect_replies();
}

std::string FrontEnd::restore_sequence() const {
    const Capabilities& caps = probe_.capabilities();
    std::string out = "\x1b[0m";
    if (caps.synchronized_output.value().value_or(false)) {
        out += sync_end;
    }
    out += probe_.restore_bytes();
    out += palette_.restore_bytes();
    if (shown_style_ >= 0 && caps.cursor_style.known()) {
        out += "\x1b[" + std::to_string(*caps.cursor_style.value()) + " q";
    }
    // Always: a crash handler may write this while a frame that shows or
    // hides the cursor is only half way out.
    // A terminal's cursor is visible unless it said otherwise in time.
    const bool user_visible =
        own_cursor_before_asked_ ? true : caps.cursor_visible.value().value_or(true);
    out += user_visible ? "\x1b[?25h" : "\x1b[?25l";
    if (phase_ == Phase::picture) {
        // What the shell writes next comes in the terminal's own colours, not
        // on islands of them in the picture's black.
        out += "\x1b[J";
    }
    return out;
}

void FrontEnd::update_emergency() {
    std::string restore = restore_sequence();
    if (restore != emergency_) {
        emergency_ = std::move(restore);
        signals_.set_emergency(tty_.fd(), tty_.saved_modes(), emergency_);
    }
}

void FrontEnd::await_answers() {
    // Answers still on their way would reach the shell once the terminal is
    // given back, echoed as text and read as typed. A frame's status answer
    // comes after what is still crossing a slow link; the start-up
    // questions' answers within a few of their round trips (or, not yet
    // known, half a second: past that a late answer is the slow link's).
    const Nanos start = machine_.now();
    const Nanos probe_round_trip = probe_.round_trip().value_or(std::chrono::milliseconds(150));
    const Nanos probe_deadline =
        start + std::clamp<Nanos>(3 * probe_round_trip, std::chrono::milliseconds(100),
                                  std::chrono::seconds(2));
    const auto probe_open = [&] { return probe_.outstanding() && machine_.now() < probe_deadline; };
    while (flow_.awaiting(machine_.now()) || probe_open()) {
        read_input(10);
    }
}

void FrontEnd::leave(std::string& out) {
    // The cursor where the console's is, inside the window, so the shell
    // goes on under the show.
    const vpc::Bios& bios = machine_.bios();
    screen_.keep_row_visible(bios.row(), out);
    screen_.place_cursor(bios.row(), bios.column(), true, out);
    out += restore_sequence();
    palette_.mark_restored();
    shown_style_ = -1;
    screen_.forget_state();
}

void FrontEnd::handle_signals() {
    const SignalGuard::Events events = signals_.take();
    if (events.terminate != 0) {
        std::string out;
        leave(out);
        tty_.write_all(out);
        await_answers();
        tty_.give_back();
        finished_ = true;
        signals_.clear_emergency();
        SignalGuard::die_by(events.terminate);
    }
    if (events.stop) {
        std::string out;
        leave(out);
        tty_.write_all(out);
        await_answers();
        tty_.give_back();
        signals_.clear_emergency();
        SignalGuard::stop_now();
        signals_.take();
        // The shell wrote below the show ("Stopped", the job's name): the
        // inline part starts again on the line it left the cursor on.
        resume(first_drawn_row(), -1);
        return;
    }
    if (events.resumed) {
        // Not stopped by us (SIGSTOP, or a stray SIGCONT): the cursor is
        // where the last frame put it.
        resume(seen_row_, seen_column_);
        return;
    }
    if (events.resized) {
        const auto [columns, rows] = tty_.size();
        screen_.resize(columns, rows);
        if (phase_ == Phase::picture) {
            std::string out;
            screen_.clear_to_black(out);
            send(out);
        }
        dirty_ = true;
    }
}

void FrontEnd::resume(int cursor_row, int cursor_column) {
    // Another program may have had the terminal: take it again and draw
    // everything anew.
    // What a crash handler writes was withdrawn when the terminal was given
    // back for the stop: publish it again, even if it reads the same, before
    // the terminal is taken, so that a crash right after still gives it back.
    emergency_.clear();
    update_emergency();
    tty_.take();
    const auto [columns, rows] = tty_.size();
    TerminalScreen fresh(columns, rows, depth_);
    fresh.set_back_colour_erase(erases_in_colour());
    std::string out;
    if (phase_ == Phase::picture) {
        fresh.clear_to_black(out);
    } else {
        fresh.anchor_relative(rows - 1, cursor_column);
        fresh.set_offset(rows - 1 - cursor_row);
    }
    screen_ = fresh;
    send(out);
    dirty_ = true;
    present(true);
}

void FrontEnd::finish() {
    if (!started_ || finished_) {
        return;
    }
    handle_signals();
    present(true);
    // A signal that came while the last frame was written is not lost (a
    // resize then wants the frame again, whatever the link has on its way).
    handle_signals();
    if (screen_changed()) {
        present(true);
    }
    std::string out;
    leave(out);
    tty_.write_all(out);
    await_answers();
    finished_ = true;
    signals_.clear_emergency();
    tty_.give_back();
    if (const int signal = signals_.take().terminate; signal != 0) {
        SignalGuard::die_by(signal);
    }
    machine_.on_retrace({});
}

} // namespace terminal
