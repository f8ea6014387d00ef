#include "virtual_pc/text_memory.h"

namespace vpc {

// The BIOS mode set leaves the page blank: spaces in grey on black.
TextMemory::TextMemory() { words_.fill(0x0720); }

void TextMemory::write(std::size_t cell, std::uint16_t word) {
    std::uint16_t& stored = words_[cell % cells];
    if (stored != word) {
        stored = word;
        ++generation_;
    }
}

Cell TextMemory::at(int row, int column) const {
    return word_cell(read(static_cast<std::size_t>(row * screen_columns + column)));
}

void TextMemory::put(int row, int column, Cell cell) {
    write(static_cast<std::size_t>(row * screen_columns + column), cell_word(cell));
}

} // namespace vpc
