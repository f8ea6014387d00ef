#include "simulated_terminal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace skenzatron_test {

namespace {

std::string colour_text_of(const VTermColor& c) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "rgb:%02x%02x/%02x%02x/%02x%02x", c.rgb.red, c.rgb.red,
                  c.rgb.green, c.rgb.green, c.rgb.blue, c.rgb.blue);
    return text.data();
}

void append_cell_utf8(const VTermScreenCell& c, std::string& out) {
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
        const std::uint32_t u = c.chars[i];
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
}

} // namespace

SimulatedTerminal::SimulatedTerminal(const vpc::Clock& clock, SimulatedTerminalOptions options)
    : clock_(clock), options_(std::move(options)), columns_(options_.columns),
      rows_(options_.rows) {
    vt_ = vterm_new(rows_, columns_);
    vterm_set_utf8(vt_, options_.utf8 ? 1 : 0);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    callbacks_.settermprop = on_settermprop;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    fallbacks_.osc = on_osc;
    vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks_, this);
    vterm_screen_reset(screen_, 1);
    vterm_output_set_callback(vt_, on_output, this);
    const ColourState user = VtermSession::user_colours();
    vterm_state_set_default_colors(state_, &user.foreground, &user.background);
    for (int i = 0; i < 16; ++i) {
        vterm_state_set_palette_color(state_, i, &user.palette[static_cast<std::size_t>(i)]);
    }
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
        const vpc::Nanos since = tokens_at_ ? now - *tokens_at_ : vpc::Nanos{0};
        read_tokens_ =
            std::min(rate / 10, read_tokens_ + rate * std::chrono::duration<double>(since).count());
        tokens_at_ = now;
        allowed = std::min(allowed, static_cast<std::size_t>(std::max(0.0, read_tokens_)));
    }
    if (allowed == 0) {
        return;
    }
    reading_at_ = now;
    const std::string whole = whole_.take(std::string_view(written_).substr(read_, allowed));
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
    catch_up();
    const vpc::Nanos now = clock_.now();
    std::size_t got = 0;
    while (got < buffer.size() && !to_show_.empty() && to_show_.front().at <= now) {
        Timed& next = to_show_.front();
        const std::size_t n = std::min(buffer.size() - got, next.bytes.size());
        std::copy_n(next.bytes.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(got));
        got += n;
        next.bytes.erase(0, n);
        if (next.bytes.empty()) {
            to_show_.pop_front();
        }
    }
    return got;
}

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

void SimulatedTerminal::answer(std::string_view reply) {
    if (options_.answers == Answers::never) {
        return;
    }
    const vpc::Nanos at = reading_at_ + options_.reply_delay;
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
    return 1;
}

void SimulatedTerminal::handle_osc(std::string_view command) {
    const ColourState user = VtermSession::user_colours();
    const auto reply = [this](const std::string& text) { answer("\x1b]" + text + "\x1b\\"); };
    const auto split = command.find(';');
    const std::string code(command.substr(0, split));
    const std::string_view rest = split == std::string_view::npos ? "" : command.substr(split + 1);
    VTermColor fg;
    VTermColor bg;
    vterm_state_get_default_colors(state_, &fg, &bg);
    if (code == "10" || code == "11") {
        if (rest == "?") {
            reply(code + ";" + colour_text_of(code == "10" ? fg : bg));
        } else if (const auto c = colour_of_text(rest); c && !options_.colour_sets_ignored) {
            (code == "10" ? fg : bg) = *c;
            vterm_state_set_default_colors(state_, &fg, &bg);
        }
    } else if (code == "110") {
        vterm_state_set_default_colors(state_, &user.foreground, &bg);
    } else if (code == "111") {
        vterm_state_set_default_colors(state_, &fg, &user.background);
    } else if (code == "4") {
        const auto second = rest.find(';');
        const int index = std::atoi(std::string(rest.substr(0, second)).c_str());
        const std::string_view value = rest.substr(second + 1);
        if (value == "?") {
            VTermColor c;
            vterm_state_get_palette_color(state_, index, &c);
            reply("4;" + std::to_string(index) + ";" + colour_text_of(c));
        } else if (const auto c = colour_of_text(value); c && !options_.colour_sets_ignored) {
            vterm_state_set_palette_color(state_, index, &*c);
        }
    } else if (code == "104") {
        const int index = std::atoi(std::string(rest).c_str());
        if (index >= 0 && index < 16) {
            vterm_state_set_palette_color(state_, index,
                                          &user.palette[static_cast<std::size_t>(index)]);
        }
    }
}

std::string SimulatedTerminal::row_text(int row) const {
    return screen_row_text(screen_, columns_, row);
}

CellView SimulatedTerminal::cell(int row, int column) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, {row, column}, &c);
    CellView view;
    append_cell_utf8(c, view.text);
    if (view.text.empty()) {
        view.text = " ";
    }
    view.foreground = c.fg;
    view.background = c.bg;
    view.blink = c.attrs.blink != 0;
    return view;
}

VTermPos SimulatedTerminal::cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    return pos;
}

ColourState SimulatedTerminal::colours() const {
    ColourState s;
    vterm_state_get_default_colors(state_, &s.foreground, &s.background);
    for (int i = 0; i < 16; ++i) {
        VTermColor c;
        vterm_state_get_palette_color(state_, i, &c);
        s.palette.push_back(c);
    }
    return s;
}

VTermColor SimulatedTerminal::shown(VTermColor colour) const {
    vterm_screen_convert_color_to_rgb(screen_, &colour);
    return colour;
}

bool SimulatedTerminal::screen_contains(std::string_view text) const {
    for (int row = 0; row < rows_; ++row) {
        if (row_text(row).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace skenzatron_test
