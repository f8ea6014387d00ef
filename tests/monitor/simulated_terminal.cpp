/*
 * Drives a libvterm screen from the bytes a program writes, on a simulated clock. write() appends
 * to one growing log, and catch_up() feeds libvterm the unread part, at a limited rate if one is
 * set. Replies that libvterm or the colour handler produce during that feed go through answer()
 * into a queue ordered by due time, which typed keys share. read_some() hands out what is due by
 * now. Once hung up, the terminal reads nothing more and only counts further reads and writes.
 */
#include "simulated_terminal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace skenzatron_test {

namespace {

// The stream as a VT100 that reads no strings shows it: an OSC's or DCS's
// body as text, a CSI with an intermediate as its final byte. Strings come
// whole (WholeStrings).
std::string as_vt100(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        const char next = i + 1 < bytes.size() ? bytes[i + 1] : '\0';
        if (c == '\x1b' && (next == ']' || next == 'P')) {
            // The body is copied without its introducer and terminator: ESC ] 0;hi BEL comes out
            // as 0;hi. The terminator is one byte for BEL and two for ESC \, hence the different
            // steps past it.
            std::size_t end = i + 2;
            while (end < bytes.size() && bytes[end] != '\a' &&
                   !(bytes[end] == '\x1b' && end + 1 < bytes.size() && bytes[end + 1] == '\\')) {
                ++end;
            }
            out += bytes.substr(i + 2, end - i - 2);
            i = end < bytes.size() ? end + (bytes[end] == '\a' ? 1 : 2) : end;
            continue;
        }
        if (c == '\x1b' && next == '[') {
            std::size_t end = i + 2;
            // Bytes 0x20 to 0x2F are intermediates, so ESC [ ?2026$p leaves just p on the screen.
            // A CSI without one passes through unchanged, and one cut off by the end of the input
            // is copied as far as it goes.
            bool intermediate = false;
            while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) {
                intermediate = intermediate || (bytes[end] >= 0x20 && bytes[end] <= 0x2F);
                ++end;
            }
            if (end < bytes.size() && intermediate) {
                out += bytes[end];
            } else {
                out += bytes.substr(i, std::min(end + 1, bytes.size()) - i);
            }
            i = end + 1;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// What a VT100 answers: DA1, the cursor position, the status.
bool vt100_answer(std::string_view reply) {
    return reply.starts_with("\x1b[?") ? reply.ends_with("c") && reply.find('$') == reply.npos
                                       : reply.ends_with("R") || reply == "\x1b[0n";
}

} // namespace

SimulatedTerminal::SimulatedTerminal(const vpc::Clock& clock, SimulatedTerminalOptions options)
    : clock_(clock), options_(std::move(options)), columns_(options_.columns),
      rows_(options_.rows) {
    vt_ = vterm_new(rows_, columns_);
    vterm_set_utf8(vt_, options_.utf8 ? 1 : 0);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    // libvterm keeps pointers to these callback tables and to this object, so both must stay in
    // place while vt_ lives. They are set before the reset so that the properties it announces
    // reach on_settermprop.
    callbacks_.settermprop = on_settermprop;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    fallbacks_.osc = on_osc;
    vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks_, this);
    vterm_screen_reset(screen_, 1);
    vterm_output_set_callback(vt_, on_output, this);
    set_user_colours(state_);
    // These bytes go straight to libvterm: they are not in written_, and neither the read rate nor
    // the VT100 filter applies to them.
    vterm_input_write(vt_, options_.before.data(), options_.before.size());
}

SimulatedTerminal::~SimulatedTerminal() { vterm_free(vt_); }

bool SimulatedTerminal::closed() const { return hung_up_at_ && clock_.now() >= *hung_up_at_; }

void SimulatedTerminal::catch_up() {
    if (closed()) {
        return;
    }
    const vpc::Nanos now = clock_.now();
    std::size_t allowed = written_.size() - read_;
    if (options_.read_rate > 0) {
        // A bucket of a tenth of a second's bytes: at most the rate over any
        // stretch longer than that.
        const double rate = static_cast<double>(options_.read_rate);
        // The first call has no earlier time to measure from and so earns no tokens. At 1000 bytes
        // a second, 20 ms earns 20 tokens, and a long pause still leaves at most 100.
        const vpc::Nanos since = tokens_at_ ? now - *tokens_at_ : vpc::Nanos{0};
        read_tokens_ =
            std::min(rate / 10, read_tokens_ + rate * std::chrono::duration<double>(since).count());
        tokens_at_ = now;
        // Rounding down loses nothing, as only the bytes really taken are deducted below and the
        // fraction stays in the bucket.
        allowed = std::min(allowed, static_cast<std::size_t>(std::max(0.0, read_tokens_)));
    }
    if (allowed == 0) {
        return;
    }
    // Set before the feed, because libvterm calls on_output from inside vterm_input_write and
    // answer() counts its delay from this time.
    reading_at_ = now;
    std::string whole = whole_.take(std::string_view(written_).substr(read_, allowed));
    if (options_.vt100_only) {
        whole = as_vt100(whole);
    }
    // Progress counts the bytes taken from written_, not the size of whole, which the filter can
    // change.
    read_ += allowed;
    read_tokens_ -= static_cast<double>(allowed);
    vterm_input_write(vt_, whole.data(), whole.size());
    vterm_screen_flush_damage(screen_);
}

std::size_t SimulatedTerminal::read_some(std::span<std::uint8_t> buffer) {
    if (closed()) {
        ++reads_after_hang_up_;
        return 0;
    }
    // Reading first lets queries already written queue their answers, which can then be returned
    // by this same call if they have no delay.
    catch_up();
    const vpc::Nanos now = clock_.now();
    std::size_t got = 0;
    while (got < buffer.size() && !to_show_.empty() && to_show_.front().at <= now) {
        Timed& next = to_show_.front();
        const std::size_t n = std::min(buffer.size() - got, next.bytes.size());
        std::copy_n(next.bytes.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(got));
        got += n;
        // An entry larger than the buffer keeps its rest at the front: 10 bytes read into 4 leave
        // 6 for the next call.
        next.bytes.erase(0, n);
        if (next.bytes.empty()) {
            to_show_.pop_front();
        }
    }
    return got;
}

// True means the bytes were accepted, not that they have been shown: with a read rate, some may
// wait for a later catch_up().
bool SimulatedTerminal::write(std::string_view bytes) {
    if (closed()) {
        ++writes_after_hang_up_;
        return false;
    }
    written_ += bytes;
    catch_up();
    return true;
}

void SimulatedTerminal::type(std::string_view bytes) {
    const vpc::Nanos now = clock_.now();
    // upper_bound places the key after entries due at the same time, keeping arrival order, but
    // ahead of answers still delayed.
    const auto after = std::upper_bound(to_show_.begin(), to_show_.end(), now,
                                        [](vpc::Nanos t, const Timed& e) { return t < e.at; });
    to_show_.insert(after, Timed{now, std::string(bytes)});
}

void SimulatedTerminal::hang_up() { hung_up_at_ = clock_.now(); }

void SimulatedTerminal::resize(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    vterm_set_size(vt_, rows, columns);
    vterm_screen_flush_damage(screen_);
}

void SimulatedTerminal::on_output(const char* s, std::size_t len, void* user) {
    static_cast<SimulatedTerminal*>(user)->answer({s, len});
}

void SimulatedTerminal::answer(std::string_view reply, vpc::Nanos later) {
    if (options_.answers == Answers::never || (options_.vt100_only && !vt100_answer(reply))) {
        return;
    }
    // libvterm's own secondary attributes reply is swapped for the configured one. The VT100
    // filter has already run, so such a terminal never gets here with it.
    if (reply == "\x1b[>0;100;0c") {
        reply = options_.secondary_attributes;
    }
    // A query read at 100 ms with a reply delay of 20 ms and 5 ms more in later is due at 125 ms.
    const vpc::Nanos at = reading_at_ + options_.reply_delay + later;
    const auto after = std::upper_bound(to_show_.begin(), to_show_.end(), at,
                                        [](vpc::Nanos t, const Timed& e) { return t < e.at; });
    to_show_.insert(after, Timed{at, std::string(reply)});
}

int SimulatedTerminal::on_osc(const char* command, std::size_t len, void* user) {
    static_cast<SimulatedTerminal*>(user)->handle_osc({command, len});
    return 1;
}

int SimulatedTerminal::on_settermprop(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) {
        static_cast<SimulatedTerminal*>(user)->cursor_visible_ = value->boolean != 0;
    }
    // libvterm stores a property's new value only if the callback accepts it, so the ones ignored
    // here must return 1 too.
    return 1;
}

void SimulatedTerminal::handle_osc(std::string_view command) {
    handle_colour_osc(state_, command, options_.colour_sets_ignored,
                      [this](const std::string& text) {
                          answer("\x1b]" + text + "\x1b\\", options_.colour_reply_delay);
                      });
}

std::string SimulatedTerminal::row_text(int row) const {
    return screen_row_text(screen_, columns_, row);
}

CellView SimulatedTerminal::cell(int row, int column) const {
    return screen_cell(screen_, row, column);
}

VTermPos SimulatedTerminal::cursor() const { return screen_cursor(state_); }

ColourState SimulatedTerminal::colours() const { return screen_colours(state_); }

VTermColor SimulatedTerminal::shown(VTermColor colour) const {
    vterm_screen_convert_color_to_rgb(screen_, &colour);
    return colour;
}

bool SimulatedTerminal::screen_contains(std::string_view text) const {
    // The qualified name is needed because the member function hides the free one.
    return skenzatron_test::screen_contains(screen_, columns_, rows_, text);
}

} // namespace skenzatron_test
