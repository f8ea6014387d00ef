/*
 * Keeps the cells in two blocks and answers reads from a second block not yet made with the blank
 * word. Access by row and column goes through the word read and write, so it shares their wrapping
 * and change counting.
 */
#include "virtual_pc/text_memory.h"

namespace vpc {

namespace {

// The BIOS mode set leaves the page blank: spaces in grey on black.
constexpr std::uint16_t blank = 0x0720;

} // namespace

TextMemory::TextMemory() { first_.fill(blank); }

// Copies the second block itself, so the two objects never share cells; a block not yet made stays
// unmade.
TextMemory::TextMemory(const TextMemory& other)
    : first_(other.first_), rest_(other.rest_ ? std::make_unique<Rest>(*other.rest_) : nullptr),
      generation_(other.generation_) {}

TextMemory& TextMemory::operator=(const TextMemory& other) {
    if (this != &other) {
        first_ = other.first_;
        rest_ = other.rest_ ? std::make_unique<Rest>(*other.rest_) : nullptr;
        generation_ = other.generation_;
    }
    return *this;
}

std::uint16_t TextMemory::read(std::size_t cell) const {
    cell %= cells;
    if (cell < first_cells) {
        return first_[cell];
    }
    return rest_ ? (*rest_)[cell - first_cells] : blank;
}

void TextMemory::write(std::size_t cell, std::uint16_t word) {
    cell %= cells;
    std::uint16_t* stored = nullptr;
    if (cell < first_cells) {
        stored = &first_[cell];
    } else if (rest_) {
        stored = &(*rest_)[cell - first_cells];
    } else if (word == blank) {
        return; // what the cell already holds
    } else {
        rest_ = std::make_unique<Rest>();
        // A new block starts as zeros, so without this its other cells would stop reading as
        // blank.
        rest_->fill(blank);
        stored = &(*rest_)[cell - first_cells];
    }
    if (*stored != word) {
        *stored = word;
        ++generation_;
    }
}

Cell TextMemory::at(int row, int column) const {
    // Row 1, column 5 is cell 85; column 80 runs on into the next row.
    return word_cell(read(static_cast<std::size_t>(row * screen_columns + column)));
}

void TextMemory::put(int row, int column, Cell cell) {
    write(static_cast<std::size_t>(row * screen_columns + column), cell_word(cell));
}

} // namespace vpc
