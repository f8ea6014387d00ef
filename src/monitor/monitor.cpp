#include "monitor/monitor.h"

#include "monitor/colour_following.h"
#include "vga/colours.h"
#include "vga/cp437.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>

namespace monitor {

using namespace terminal;

namespace {

constexpr std::string_view sync_begin = "\x1b[?2026h";
constexpr std::string_view sync_end = "\x1b[?2026l";

PaletteProtocol protocol_for(const TerminalEnvironment& environment) {
    if (environment.term == "linux") {
        return PaletteProtocol::linux_console;
    }
    if (environment.term.empty() || environment.term == "dumb") {
        return PaletteProtocol::none;
    }
    return PaletteProtocol::osc;
}

// The Linux console cannot report its colours; they are read with its
// ioctl where it is the console, else taken to be its palette at boot, the
// VGA's own (the kernel's default_red/grn/blu tables, drivers/tty/vt/vt.c).
UserColours linux_console_colours(const TerminalEnvironment& environment) {
    UserColours user;
    for (std::size_t i = 0; i < 16; ++i) {
        const Rgb c = environment.console_palette ? (*environment.console_palette)[i]
                                                  : vga_colour_ansi_order(i);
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

std::span<const std::uint16_t> row_of(const vpc::Frame& frame, int row) {
    return std::span(frame.page)
        .subspan(static_cast<std::size_t>(row * vpc::screen_columns), vpc::screen_columns);
}

bool blank_row(const vpc::Frame& frame, int row) {
    const std::span<const std::uint16_t> words = row_of(frame, row);
    return std::all_of(words.begin(), words.end(), blank_cell);
}

// How many lines the console scrolled the page up between two frames, read
// from the rows: a shift of the earlier page that leaves changed only rows
// at or below its cursor (moved up with it), which is where a console
// writing on from there puts its text; of those, the one that leaves the
// fewest rows to draw again, the smallest on a tie. None when no shift
// explains the change (the program moved the cursor up and wrote there).
int scrolled_lines(const vpc::Frame& before, const vpc::Frame& after) {
    if (before.page == after.page) {
        return 0;
    }
    std::optional<int> best;
    int best_cost = vpc::screen_rows + 1;
    for (int lines = 0; lines < vpc::screen_rows; ++lines) {
        const int kept = vpc::screen_rows - lines;
        int cost = 0;
        bool consistent = true;
        for (int row = 0; row < vpc::screen_rows && consistent; ++row) {
            const bool same =
                row < kept ? std::ranges::equal(row_of(after, row), row_of(before, row + lines))
                           : blank_row(after, row);
            if (!same) {
                ++cost;
                consistent = row >= before.cursor_row - lines;
            }
        }
        if (consistent && cost < best_cost) {
            best = lines;
            best_cost = cost;
        }
    }
    return best.value_or(0);
}

TextColours colours_of(const vpc::Frame& frame) {
    return text_colours(frame.colours, frame.blink_enabled);
}

// The first row the inline part has drawn on.
int first_drawn_row(const vpc::Frame& frame) {
    for (int row = 0; row < vpc::screen_rows; ++row) {
        for (int column = 0; column < vpc::screen_columns; ++column) {
            if (!blank_cell(
                    frame.page[static_cast<std::size_t>(row * vpc::screen_columns + column)])) {
                return row;
            }
        }
    }
    return frame.cursor_row;
}

// The PC draws its cursor in the foreground colour of the cell under it: on
// a cell whose foreground shows as its background (the blanked screen's
// black on black, or any cell once the fade is out) it is not seen. A
// terminal's cursor keeps a colour of its own, and would light a screen the
// PC shows dark.
bool cursor_seen(const vpc::Frame& frame, const TextColours& colours) {
    if (!frame.cursor_visible()) {
        return false;
    }
    if (frame.cursor_row < 0 || frame.cursor_row >= vpc::screen_rows || frame.cursor_column < 0 ||
        frame.cursor_column >= vpc::screen_columns) {
        return true;
    }
    const vpc::Cell cell = vpc::word_cell(frame.page[static_cast<std::size_t>(
        frame.cursor_row * vpc::screen_columns + frame.cursor_column)]);
    const int background = (cell.attribute >> 4) & (colours.blink_enabled ? 0x07 : 0x0F);
    return colours.colours[static_cast<std::size_t>(cell.attribute & 0x0F)] !=
           colours.colours[static_cast<std::size_t>(background)];
}

// Whether anything of the frame can be seen: a glyph in a colour that is
// not black, a background that is not, or the cursor.
bool frame_lit(const vpc::Frame& frame, const TextColours& colours) {
    const auto lit = [&](int colour) {
        return colours.colours[static_cast<std::size_t>(colour)] != Rgb{};
    };
    for (const std::uint16_t word : frame.page) {
        const vpc::Cell cell = vpc::word_cell(word);
        const bool glyph =
            cell.character != 0x00 && cell.character != 0x20 && cell.character != 0xFF;
        const int background = (cell.attribute >> 4) & (colours.blink_enabled ? 0x07 : 0x0F);
        if (lit(background) || (glyph && lit(cell.attribute & 0x0F))) {
            return true;
        }
    }
    return cursor_seen(frame, colours);
}

int cursor_style_of(const vpc::Frame& frame) {
    const int start = (frame.cursor_shape >> 8) & 0x1F;
    const int end = frame.cursor_shape & 0x1F;
    // The VGA's cursor blinks; a tall one is a block, else an underline.
    return end - start >= 3 ? 1 : 3;
}

// Outside UTF-8 every glyph goes out as the locale's character set (or the
// terminal's line-drawing set, or ASCII) has it; none: UTF-8.
std::shared_ptr<const Charset> charset_for(const TerminalEnvironment& environment) {
    if (environment.codeset.empty() || is_utf8(environment.codeset)) {
        return nullptr;
    }
    std::array<char32_t, Charset::size> page{};
    for (std::size_t code = 0; code < page.size(); ++code) {
        page[code] = vga::cp437_glyph(static_cast<std::uint8_t>(code));
    }
    return std::make_shared<const Charset>(environment.codeset, page, environment.line_drawing);
}

} // namespace

bool whole_screen_dark(const TextColours& colours) {
    return std::all_of(colours.colours.begin(), colours.colours.end(),
                       [](const Rgb& c) { return c == Rgb{}; });
}

bool nearly_dark(const TextColours& colours) {
    return std::all_of(colours.colours.begin(), colours.colours.end(), [](const Rgb& c) {
        return std::max({c.red, c.green, c.blue}) <= dark_enough;
    });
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

Monitor::Monitor(const TerminalEnvironment& environment, int columns, int rows)
    : protocol_(protocol_for(environment)), probe_(environment, protocol_, false),
      charset_(charset_for(environment)),
      screen_(new_screen(columns, rows, probe_.capabilities().colour_depth())),
      palette_(protocol_) {
    depth_ = screen_.depth();
    if (protocol_ == PaletteProtocol::linux_console) {
        console_colours_ = linux_console_colours(environment);
        // On a framebuffer a palette change is seen only on what is drawn
        // after it: the cells are drawn again at each change.
        palette_seen_ = !environment.console_framebuffer;
        // Its palette strings only where its ioctl said it is the console:
        // anything else named "linux" may print them. There the cells fade.
        console_palette_ = environment.console_palette.has_value();
        if (console_palette_) {
            palette_.learn(console_colours_);
        }
    }
}

TerminalScreen Monitor::new_screen(int columns, int rows, ColourDepth depth) const {
    TerminalScreen screen(columns, rows, depth);
    screen.set_back_colour_erase(erases_in_colour());
    screen.set_charset(charset_);
    screen.set_bright_by_bold(bright_by_bold());
    return screen;
}

int Monitor::console_start_row() const {
    return std::min(screen_.rows() - 1, vpc::screen_rows - 1);
}

std::string Monitor::start(const vpc::Frame& first, Nanos now) {
    started_ = true;
    std::string out = probe_.start(now);
    expect_replies(now);

    // The console goes on where the shell left the cursor. Only the terminal
    // knows which row that is, so the inline part is drawn relative to it,
    // taking it to be at the window's bottom: rows below it come by line
    // feeds, as they would for any command's output.
    const int rows = screen_.rows();
    screen_.anchor_relative(rows - 1, 0);
    screen_.set_offset(rows - 1 - first.cursor_row);

    start_dac_ = first.colours;
    start_shape_changes_ = first.cursor_shape_changes;
    seen_ = first;
    dirty_ = false;
    return out;
}

bool Monitor::bright_by_bold() const {
    return protocol_ == PaletteProtocol::linux_console || probe_.capabilities().bright_as_bold();
}

bool Monitor::erases_in_colour() const {
    const TerminfoColours& terminfo = probe_.capabilities().environment.terminfo;
    // An unknown terminal is taken to do as xterm does.
    return !terminfo.found || terminfo.back_colour_erase;
}

void Monitor::take_reply(const Reply& reply, Nanos now, std::string& out) {
    if (!started_) {
        return; // typed ahead of the first question: no answer
    }
    answered_ = true;
    if (std::holds_alternative<StatusReply>(reply)) {
        flow_.answered(now);
        if (dark_answers_due_ > 0 && --dark_answers_due_ == 0) {
            // The black's own answer: the terminal read it before the answer
            // took its way back, half the start-up questions' round trip at
            // most (that trip read their bytes too), never before the send.
            const Nanos back = std::min(probe_.round_trip().value_or(Nanos{0}) / 2,
                                        now - dark_sent_at_.value_or(now));
            dark_answered_at_ = now - back;
        }
        expect_replies(now);
        return;
    }
    probe_.take(reply, now);
    // The next questions go out as soon as the answers allow them.
    if (const std::string more = probe_.next(); !more.empty()) {
        // An answer tells the user's cursor only if it was asked before the
        // show changed the cursor itself (the questions may go out after the
        // first frames, on a slow link).
        if (more.find("\x1b[?25$p") != std::string::npos && screen_.cursor_visible()) {
            own_cursor_before_asked_ = true;
        }
        out += more;
    }
    expect_replies(now);
    if (protocol_ != PaletteProtocol::linux_console) {
        palette_.learn(probe_.capabilities().colours_to_fade());
    }
    const ColourDepth depth = probe_.capabilities().colour_depth();
    const bool by_bold = bright_by_bold();
    if (depth != depth_ || by_bold != screen_.bright_by_bold()) {
        depth_ = depth;
        screen_.set_depth(depth);
        screen_.set_bright_by_bold(by_bold);
    }
    dirty_ = true; // a colour the fade may now follow
}

void Monitor::expect_replies(Nanos now) {
    input_.set_cursor_report_expected(probe_.cursor_report_outstanding());
    Nanos until = probe_.replies_expected_until();
    if (flow_.on_the_way() > 0) {
        // A frame's status answer may still come, split by a slow link.
        until = std::max(until, now + FrameFlow::answer_lost);
    }
    input_.set_replies_expected_until(until);
}

void Monitor::deliver(std::vector<InputEvent>& events, Nanos now, std::vector<vpc::Keystroke>& keys,
                      std::string& out) {
    for (const InputEvent& event : events) {
        if (const auto* key = std::get_if<vpc::Keystroke>(&event)) {
            keys.push_back(*key);
        } else if (const auto* reply = std::get_if<Reply>(&event)) {
            take_reply(*reply, now, out);
        }
    }
    events.clear();
}

std::string Monitor::input(std::span<const std::uint8_t> bytes, Nanos now,
                           std::vector<vpc::Keystroke>& keys) {
    std::vector<InputEvent> events;
    std::string out;
    input_.feed(bytes, now, events);
    input_.expire(now, events);
    deliver(events, now, keys, out);
    return out;
}

std::string Monitor::expire(Nanos now, std::vector<vpc::Keystroke>& keys) {
    std::vector<InputEvent> events;
    std::string out;
    input_.expire(now, events);
    deliver(events, now, keys, out);
    return out;
}

std::optional<Nanos> Monitor::next_deadline() const {
    std::optional<Nanos> deadline = input_.deadline();
    if (const std::optional<Nanos> lost = flow_.gives_up_at(); held_ && lost) {
        deadline = deadline ? std::min(*deadline, *lost) : *lost;
    }
    if (held_ && dark_hold_until_) {
        deadline = deadline ? std::min(*deadline, *dark_hold_until_) : *dark_hold_until_;
    }
    return deadline;
}

bool Monitor::screen_changed(const vpc::Frame& frame) const {
    if (dirty_ || !seen_) {
        return true;
    }
    const vpc::Frame& seen = *seen_;
    return frame.page != seen.page || frame.cursor_row != seen.cursor_row ||
           frame.cursor_column != seen.cursor_column || frame.cursor_shape != seen.cursor_shape ||
           frame.cursor_shape_changes != seen.cursor_shape_changes ||
           colours_of(frame) != colours_of(seen);
}

void Monitor::follow_dac(const vpc::Frame& frame, Nanos now, std::string& out,
                         SlotColours& instead) {
    const vpc::TextPalette& current = frame.colours;
    if (!colours_changed_ && current != start_dac_) {
        // No colour probe runs under the fade.
        colours_changed_ = true;
        probe_.give_up(now);
        if (!answered_) {
            // A terminal that answered nothing will not answer the frames'
            // status questions either.
            flow_.stop_asking();
        }
        expect_replies(now);
    }
    const Capabilities& caps = probe_.capabilities();
    const UserColours& user =
        protocol_ == PaletteProtocol::linux_console ? console_colours_ : caps.reported_colours();
    const SlotColours followed = followed_slots(user, start_dac_, current);
    // Where the palette cannot follow, the cells are repainted: from the
    // colour they are shown in (reported, else the best guess) towards the
    // window's background, never past it. Cells drawn in the background
    // that shows the PC's black are the page's blank cells too, which cover
    // the user's earlier output the page does not hold: that background
    // stays the user's.
    UserColours shown = shown_colours(caps);
    if (protocol_ == PaletteProtocol::linux_console) {
        shown.palette = console_colours_.palette;
        shown.foreground = console_colours_.palette[7];
        shown.background = console_colours_.palette[0];
    }
    const SlotColours repainted = repainted_from_anchors(shown, current);
    SlotColours on_palette{};
    cells_follow_ = false;
    for (std::size_t slot = 0; slot < colour_slots; ++slot) {
        // The Linux console's default colours are its colours 7 and 0.
        const bool console_default = console_palette_ && slot >= 16;
        if (palette_.user().slot(slot) || console_default) {
            on_palette[slot] = followed[slot];
            if (picture_on_palette_ && slot < 16) {
                // The picture's colours themselves.
                const vpc::DacColor entry =
                    current[static_cast<std::size_t>(text_colour_of_slot(slot))];
                const auto wide = [](std::uint8_t v) {
                    return static_cast<std::uint16_t>(vga::widen_dac(v) * 0x101u);
                };
                on_palette[slot] = Rgb16{wide(entry.red), wide(entry.green), wide(entry.blue)};
            }
        } else {
            instead[slot] =
                keeps_own_colour(slot, shown, repainted[slot]) ? std::nullopt : repainted[slot];
            cells_follow_ = cells_follow_ || slot != background_slot;
        }
    }
    const std::size_t before = out.size();
    palette_.show(on_palette, out);
    if (!out.empty()) {
        screen_.pen_was_reset();
    }
    if (!palette_seen_ && out.size() != before) {
        // What is drawn keeps the colours it was drawn in: drawn again. In
        // the picture the whole window is the picture's, the part beyond it
        // too, erased again in the new colours (it kept those of the dark).
        if (phase_ == Phase::picture) {
            screen_.clear_to_black(out);
        } else {
            screen_.redraw_drawn();
        }
    }
    // Where what was drawn before the show cannot follow, it is blacked
    // with the window at the fade's last steps.
    cells_follow_ = cells_follow_ || !palette_seen_;
}

bool Monitor::keeps_own_colour(std::size_t slot, const UserColours& shown,
                               const std::optional<Rgb16>& repainted) const {
    if (!repainted || depth_ != ColourDepth::indexed16) {
        return false;
    }
    // In 16 colours a repainted colour goes out as one of the terminal's
    // own, whose true colours are not known: the one the cell shows is
    // kept until the repaint is nearer another (the text grey 204 of a dark
    // xterm would otherwise be drawn in its colour 7, 229, at the first
    // step).
    const auto eight_bit = [](Rgb16 c) {
        return Rgb{static_cast<std::uint8_t>(c.red >> 8), static_cast<std::uint8_t>(c.green >> 8),
                   static_cast<std::uint8_t>(c.blue >> 8)};
    };
    const std::optional<Rgb16> own = shown.slot(slot);
    return own && nearest_16(eight_bit(*repainted)) == nearest_16(eight_bit(*own));
}

SlotColours Monitor::repainted_from_anchors(const UserColours& shown,
                                            const vpc::TextPalette& current) {
    const Rgb16 background = shown.background.value_or(Rgb16{});
    SlotColours repainted = repainted_slots(shown, background, start_dac_, current);
    for (std::size_t slot = 0; slot < colour_slots; ++slot) {
        std::optional<FadeAnchor>& anchor = anchors_[slot];
        if (!repainted[slot]) {
            anchor.reset(); // the entry is as it was: the terminal's own colour
            continue;
        }
        // An answer that came after the fade began moved where a cell fades
        // from or to: it goes on from the colour it shows now, towards the
        // background as it is now known, so it neither jumps nor passes it.
        const auto pc = static_cast<std::size_t>(text_colour_of_slot(slot));
        const Rgb16 from = shown.slot(slot).value_or(Rgb16{});
        if (painted_[slot] && (from != painted_from_[slot] || background != painted_background_)) {
            anchor = FadeAnchor{*painted_[slot], painted_dac_[pc]};
        }
        if (anchor) {
            repainted[slot] =
                towards_background(anchor->colour, background, anchor->entry, current[pc]);
        }
        painted_from_[slot] = from;
    }
    painted_background_ = background;
    painted_ = repainted;
    painted_dac_ = current;
    return repainted;
}

bool Monitor::picture_on_palette() const {
    if (draws_exact_colours(probe_.capabilities().identity()) ||
        protocol_ != PaletteProtocol::osc) {
        return false;
    }
    for (std::size_t slot = 0; slot < 16; ++slot) {
        if (!palette_.user().slot(slot)) {
            return false;
        }
    }
    return true;
}

void Monitor::keep_typing_in_view(const vpc::Frame& frame, std::string& out) {
    if (!frame.cursor_visible()) {
        // Nothing is being typed: the picture stays at the top-left, but
        // for a prompt to press a key, which must be read to go on.
        cursor_hidden_in_picture_ = true;
        keep_prompt_in_view(frame, out);
        return;
    }
    if (!cursor_hidden_in_picture_) {
        return; // the inline part's cursor, left where the window went dark
    }
    if (screen_.columns() < vpc::screen_columns) {
        // The line being typed, or the one just ended by a line feed (a
        // frame may bring the whole line and its line feed at once).
        const int row = frame.cursor_column > 0 || frame.cursor_row == 0 ? frame.cursor_row
                                                                         : frame.cursor_row - 1;
        screen_.wrap_row(row);
    }
    screen_.keep_row_visible(frame.cursor_row, out);
}

void Monitor::keep_prompt_in_view(const vpc::Frame& frame, std::string& out) {
    const std::optional<KeyPrompt> prompt = key_prompt(frame.page);
    if (!prompt) {
        return;
    }
    if (prompt->end_column > screen_.columns()) {
        screen_.wrap_row(prompt->row);
    }
    screen_.keep_row_visible(prompt->row, out);
}

bool Monitor::dark_now(const TextColours& colours) const {
    // Where cells are repainted instead of the palette following, the
    // user's earlier output keeps its light until the window is blacked:
    // it is blacked for the fade's last steps, when every colour is nearly
    // out, so that the dark moment is seen there too.
    return whole_screen_dark(colours) || (cells_follow_ && nearly_dark(colours));
}

std::string Monitor::show(const vpc::Frame& frame, Nanos now, bool force) {
    return present(frame, now, force);
}

std::string Monitor::present(const vpc::Frame& frame, Nanos now, bool force) {
    if (!started_ || left_ || (!force && !screen_changed(frame))) {
        return {};
    }
    const TextColours colours = colours_of(frame);
    if (!machine_dark_at_ && dark_now(colours)) {
        machine_dark_at_ = now;
    } else if (machine_dark_at_ && !machine_lit_at_ && frame_lit(frame, colours)) {
        machine_lit_at_ = now;
    }
    if (!force && hold_for_dark(frame, colours, now)) {
        held_ = true;
        return {};
    }
    if (!force && !flow_.may_send(now)) {
        // The link has not taken the frames before: this one is dropped, and
        // a later one is drawn from the screen as it is then. The dark moment
        // is not lost with it: the window goes black at the next frame sent.
        went_dark_ = went_dark_ || dark_now(colours);
        held_ = true;
        return {};
    }
    std::string out;
    // Where the palette cannot follow the DAC, the cells drawn in a colour
    // follow it instead.
    SlotColours instead{};
    follow_dac(frame, now, out, instead);
    if (phase_ == Phase::inline_text) {
        if (seen_) {
            screen_.scroll_virtual(scrolled_lines(*seen_, frame));
        }
        if (dark_now(colours) || went_dark_) {
            // Black the whole window, the user's earlier output with it.
            screen_.clear_to_black(out);
            phase_ = Phase::picture;
            picture_on_palette_ = picture_on_palette();
            dark_sent_at_ = now;
            if (!machine_dark_at_) {
                machine_dark_at_ = now;
            }
            if (!dark_now(colours)) {
                // The black came late (the link held the dark frames): it
                // goes alone, and this frame waits its turn after it. (A
                // black that went out at its frame is as long as the
                // machine's wherever the link keeps up.)
                dark_late_ = true;
                screen_.place_cursor(frame.cursor_row, frame.cursor_column, false, out);
                send(out, now);
                dark_sent(now);
                held_ = true;
                dirty_ = true;
                return out;
            }
        } else {
            screen_.keep_row_visible(frame.cursor_row, out);
        }
    }
    if (phase_ == Phase::picture) {
        keep_typing_in_view(frame, out);
        screen_.draw(render(frame.page, colours,
                            picture_on_palette_ ? Look::palette_colours : Look::exact_colours),
                     out);
    } else {
        screen_.draw(render(frame.page, colours, Look::terminal_colours, instead), out);
    }

    // The user's own shape stays until the program sets one.
    const Capabilities& caps = probe_.capabilities();
    if (caps.cursor_style.known() && frame.cursor_shape_changes != start_shape_changes_ &&
        frame.cursor_visible()) {
        const int style = cursor_style_of(frame);
        if (style != shown_style_) {
            out += "\x1b[" + std::to_string(style) + " q";
            shown_style_ = style;
        }
    }
    screen_.place_cursor(frame.cursor_row, frame.cursor_column, cursor_seen(frame, colours), out);

    seen_ = frame;
    dirty_ = false;
    held_ = false;
    send(out, now);
    if (dark_sent_at_ == now && !dark_shown_at_) {
        dark_sent(now);
    }
    return out;
}

void Monitor::dark_sent(Nanos now) {
    // The terminal reads the black once what is on the link before it, and
    // the black itself, have crossed: at the rate the link was seen to carry
    // (which the waits behind earlier frames only make lower), or as the
    // black's own answer tells, whichever says sooner.
    const double seconds =
        static_cast<double>(flow_.asking() ? flow_.on_the_way() : 0) / flow_.bytes_per_second();
    dark_shown_at_ =
        now + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(seconds));
    dark_answers_due_ = flow_.asking() ? flow_.frames_on_the_way() : 0;
}

bool Monitor::hold_for_dark(const vpc::Frame& frame, const TextColours& colours, Nanos now) {
    if (!dark_late_ || lit_after_dark_ || !machine_lit_at_ || !frame_lit(frame, colours)) {
        return false;
    }
    const Nanos length = *machine_lit_at_ - machine_dark_at_.value_or(*dark_sent_at_);
    Nanos shown = dark_shown_at_.value_or(now);
    if (dark_answered_at_) {
        shown = std::min(shown, *dark_answered_at_);
    } else if (dark_answers_due_ > 0 && flow_.frames_on_the_way() == 0) {
        dark_answers_due_ = 0; // the answers were taken as lost
    }
    dark_hold_until_ = shown + length;
    if (now < *dark_hold_until_) {
        return true;
    }
    lit_after_dark_ = true;
    dark_hold_until_.reset();
    return false;
}

void Monitor::send(std::string& out, Nanos now) {
    if (out.empty()) {
        return;
    }
    if (probe_.capabilities().synchronized_output.value().value_or(false)) {
        out.insert(0, sync_begin);
        out += sync_end;
    }
    const std::size_t frame_bytes = out.size();
    if (flow_.asking()) {
        out += FrameFlow::question;
    }
    flow_.sent(frame_bytes, now);
    expect_replies(now);
}

std::string Monitor::restore_bytes() const {
    const Capabilities& caps = probe_.capabilities();
    std::string out = "\x1b[0m";
    if (caps.synchronized_output.value().value_or(false)) {
        out += sync_end;
    }
    // A frame half way out may have left the line-drawing set entered.
    if (charset_) {
        out += charset_->line_drawing().leave;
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

std::string Monitor::resize(int columns, int rows, Nanos now) {
    screen_.resize(columns, rows);
    dirty_ = true;
    std::string out;
    if (started_ && !left_ && phase_ == Phase::picture) {
        screen_.clear_to_black(out);
        send(out, now);
    }
    return out;
}

std::string Monitor::leave(const vpc::Frame& last, Nanos now) {
    std::string out;
    if (!started_ || left_) {
        return out;
    }
    // The cursor where the console's is, inside the window, so the shell
    // goes on under the show.
    screen_.keep_row_visible(last.cursor_row, out);
    screen_.place_cursor(last.cursor_row, last.cursor_column, true, out);
    out += restore_bytes();
    palette_.mark_restored();
    shown_style_ = -1;
    screen_.forget_state();
    left_ = true;
    // Answers still on their way would reach the shell once the terminal is
    // given back, echoed as text and read as typed. A frame's status answer
    // comes after what is still crossing a slow link; the start-up
    // questions' answers within a few of their round trips (or, not yet
    // known, half a second: past that a late answer is the slow link's).
    const Nanos probe_round_trip = probe_.round_trip().value_or(std::chrono::milliseconds(150));
    probe_deadline_ = now + std::clamp<Nanos>(3 * probe_round_trip, std::chrono::milliseconds(100),
                                              std::chrono::seconds(2));
    return out;
}

bool Monitor::awaiting_answers(Nanos now) const {
    const bool probe_open = probe_.outstanding() && probe_deadline_ && now < *probe_deadline_;
    return flow_.awaiting(now) || probe_open;
}

std::string Monitor::resume(const vpc::Frame& frame, Nanos now, int columns, int rows,
                            bool after_own_leave) {
    // Another program may have had the terminal: draw everything anew.
    left_ = false;
    probe_deadline_.reset();
    const int cursor_row = after_own_leave || !seen_ ? first_drawn_row(frame) : seen_->cursor_row;
    const int cursor_column = after_own_leave || !seen_ ? -1 : seen_->cursor_column;
    TerminalScreen fresh = new_screen(columns, rows, depth_);
    std::string out;
    if (phase_ == Phase::picture) {
        fresh.clear_to_black(out);
    } else {
        fresh.anchor_relative(rows - 1, cursor_column);
        fresh.set_offset(rows - 1 - cursor_row);
    }
    screen_ = fresh;
    send(out, now);
    dirty_ = true;
    out += present(frame, now, true);
    return out;
}

} // namespace monitor
