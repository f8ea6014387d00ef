/*
 * Turns text page cells into words and decides when they are told. at_frame keeps a copy of the
 * page and restarts its count of frames at each change; once the page has held still long enough
 * it calls now, which returns the rows missing from the last telling. A direct call of now settles
 * the same state, so at_frame does not tell that page again.
 */
#include "browser/screen_text.h"

#include "vga/cp437.h"

#include <algorithm>

namespace browser {

namespace {

bool is_word_character(char32_t c) {
    // ASCII's printable characters, and the Latin and Greek letters of code
    // page 437; its lines, blocks, arrows and faces are pictures.
    return (c > U' ' && c < 0x7F) || (c >= 0xA0 && c < 0x250) || (c >= 0x370 && c < 0x400);
}

bool is_letter_or_digit(char32_t c) {
    // 0xD7 and 0xF7 are the multiplication and division signs.
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
           (c >= 0xC0 && c < 0x250 && c != 0xD7 && c != 0xF7) || (c >= 0x370 && c < 0x400);
}

} // namespace

std::string row_words(std::span<const std::uint16_t> page, int row) {
    std::string words;
    bool space = false;
    bool letters = false;
    for (int column = 0; column < vpc::screen_columns; ++column) {
        const std::uint16_t word =
            page[static_cast<std::size_t>(row * vpc::screen_columns + column)];
        // The attribute is the high byte: 0x1F41 is an A in colour 15 on background 1. Bit 15 is
        // left out of the background.
        const int foreground = (word >> 8) & 0x0F;
        const int background = (word >> 12) & 0x07;
        const char32_t glyph = vga::cp437_glyph(static_cast<std::uint8_t>(word & 0xFF));
        if (foreground == background || !is_word_character(glyph)) {
            // A gap is only noted here and written before the next word, so none opens or ends the
            // row.
            space = !words.empty();
            continue;
        }
        if (space) {
            words += ' ';
            space = false;
        }
        letters = letters || is_letter_or_digit(glyph);
        vga::append_utf8(words, glyph);
    }
    return letters ? words : std::string();
}

std::vector<std::string> ScreenText::at_frame(const vpc::Frame& frame) {
    if (frame.page != page_) {
        page_ = frame.page;
        changed_at_ = frame.number;
        untold_ = true;
    }
    // A change at frame 100 is told at frame 121.
    if (!untold_ || frame.number - changed_at_ < settle_frames) {
        return {};
    }
    return now(frame.page);
}

std::optional<long long> ScreenText::due_frame() const {
    if (!untold_) {
        return std::nullopt;
    }
    return changed_at_ + settle_frames;
}

std::vector<std::string> ScreenText::now(std::span<const std::uint16_t> page) {
    untold_ = false;
    std::copy(page.begin(), page.begin() + vpc::page_cells, page_.begin());
    std::array<std::string, vpc::screen_rows> rows;
    std::vector<std::string> news;
    for (int row = 0; row < vpc::screen_rows; ++row) {
        rows[static_cast<std::size_t>(row)] = row_words(page, row);
        const std::string& words = rows[static_cast<std::size_t>(row)];
        // Words already on the screen when it was last told are not told
        // again, wherever a scroll has moved them.
        if (!words.empty() && std::find(told_.begin(), told_.end(), words) == told_.end()) {
            news.push_back(words);
        }
    }
    // Replaced whole, so words that have left the screen count as new when they return.
    told_ = rows;
    return news;
}

} // namespace browser
