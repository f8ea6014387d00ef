// What the text page says, for those who do not see the canvas: its rows as
// words, told once each as they appear, when the screen has held still for
// a moment (a retraction typed letter by letter is told whole).
#pragma once

#include "virtual_pc/frame.h"
#include "virtual_pc/text_memory.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace browser {

// The words of one row as a reader would say them, in UTF-8: the glyphs that
// are letters, digits or punctuation, a single space for any run of spaces,
// lines, blocks and other pictures, and nothing for a cell drawn in its own
// background colour. Empty for a row without a letter or a digit.
std::string row_words(std::span<const std::uint16_t> page, int row);

class ScreenText {
  public:
    // Frames the text must hold still before it is told: 0.3 s.
    static constexpr long long settle_frames = 21;

    // At each frame: the rows to tell now, top to bottom (none most of the
    // time). A row is told when its words are new to the screen.
    std::vector<std::string> at_frame(const vpc::Frame& frame);
    // The rows to tell at once, as the program waits for a key or has
    // ended, without waiting for the screen to hold still.
    std::vector<std::string> now(std::span<const std::uint16_t> page);
    // The frame at which the rows not yet told will be, if any are.
    std::optional<long long> due_frame() const;

  private:
    std::array<std::uint16_t, vpc::page_cells> page_{};
    long long changed_at_ = 0;
    bool untold_ = false;
    std::array<std::string, vpc::screen_rows> told_{};
};

} // namespace browser
