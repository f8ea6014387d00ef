// The 32 KiB of colour text memory at segment 0xB800.
//
// Each cell is a word: the character code in the low byte, the attribute in
// the high byte (bits 3-0 foreground, 6-4 background, 7 blink or bright
// background as the attribute controller's mode control says). Mode 3 shows
// the first 80 x 25 cells (4,000 bytes) of page 0; the adapter decodes 32 KiB
// at B800:0000, so addresses wrap inside it (IBM VGA Technical Reference,
// memory maps; PC BIOS video mode 3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vpc {

inline constexpr int screen_columns = 80;
inline constexpr int screen_rows = 25;
inline constexpr std::size_t page_cells = screen_columns * screen_rows;

struct Cell {
    std::uint8_t character;
    std::uint8_t attribute;
    friend bool operator==(const Cell&, const Cell&) = default;
};

class TextMemory {
  public:
    static constexpr std::size_t cells = 16384;

    TextMemory();
    TextMemory(const TextMemory& other);
    TextMemory& operator=(const TextMemory& other);
    TextMemory(TextMemory&&) noexcept = default;
    TextMemory& operator=(TextMemory&&) noexcept = default;
    ~TextMemory() = default;

    // Addresses wrap inside the 32 KiB window, as on the adapter.
    std::uint16_t read(std::size_t cell) const;
    void write(std::size_t cell, std::uint16_t word);

    Cell at(int row, int column) const;
    void put(int row, int column, Cell cell);

    // The visible page: the first 2,000 words.
    std::span<const std::uint16_t> page() const { return {first_.data(), page_cells}; }
    // Bumped on every store that changes a word, so a viewer can tell
    // whether anything changed: a store of the word already there does not.
    std::uint64_t generation() const { return generation_; }

  private:
    // The first 4 KiB, page 0 among them, are kept here; the other 28 KiB,
    // which a text-mode program seldom writes, are made at the first store
    // of anything but a blank there. A machine a visitor's process runs for
    // the whole of its session then holds only what it uses.
    static constexpr std::size_t first_cells = 2048;
    using Rest = std::array<std::uint16_t, cells - first_cells>;

    std::array<std::uint16_t, first_cells> first_;
    std::unique_ptr<Rest> rest_;
    std::uint64_t generation_ = 0;
};

constexpr std::uint16_t cell_word(Cell cell) {
    return static_cast<std::uint16_t>(cell.character | (cell.attribute << 8));
}
constexpr Cell word_cell(std::uint16_t word) {
    return {static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8)};
}

} // namespace vpc
