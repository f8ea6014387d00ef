// The console driver fed any bytes, cut into writes anywhere. Whatever it is
// given it keeps to the visible page and the cursor on the screen, and the
// screen it draws does not depend on where the writes were cut.
//
// Input: a byte n (mod 33), then n cut lengths of one byte each, then the
// bytes written.
#include "fuzz_support.h"
#include "virtual_pc/ansi_console.h"

#include <algorithm>
#include <vector>

namespace {

using vpc::TextMemory;

// What a cell past the page holds before the run; no two neighbours alike.
std::uint16_t canary(std::size_t cell) {
    return static_cast<std::uint16_t>(0xA55Au ^ (cell * 0x9E37u));
}

struct Console {
    TextMemory text;
    vpc::Bios bios;
    vpc::AnsiConsole console{text, bios};

    Console() {
        for (std::size_t cell = vpc::page_cells; cell < TextMemory::cells; ++cell) {
            text.write(cell, canary(cell));
        }
    }

    void check_cursor(const char* how) const {
        FUZZ_CHECK(bios.row() >= 0 && bios.row() < vpc::screen_rows && bios.column() >= 0 &&
                       bios.column() < vpc::screen_columns,
                   "cursor at %d,%d after %s", bios.row(), bios.column(), how);
    }

    void check_outside_page(const char* how) const {
        for (std::size_t cell = vpc::page_cells; cell < TextMemory::cells; ++cell) {
            FUZZ_CHECK(text.read(cell) == canary(cell), "cell %zu past the page written by %s",
                       cell, how);
        }
    }
};

void check_same(const Console& whole, const Console& other, const char* how) {
    const auto a = whole.text.page();
    const auto b = other.text.page();
    const auto [differs, _] = std::mismatch(a.begin(), a.end(), b.begin());
    FUZZ_CHECK(differs == a.end(), "cell %td is %04x in one write, %04x in %s", differs - a.begin(),
               *differs, b[static_cast<std::size_t>(differs - a.begin())], how);
    FUZZ_CHECK(whole.bios.row() == other.bios.row() && whole.bios.column() == other.bios.column(),
               "cursor %d,%d in one write, %d,%d in %s", whole.bios.row(), whole.bios.column(),
               other.bios.row(), other.bios.column(), how);
    FUZZ_CHECK(whole.console.attribute() == other.console.attribute(),
               "attribute %02x in one write, %02x in %s", whole.console.attribute(),
               other.console.attribute(), how);
    FUZZ_CHECK(whole.console.scrolls() == other.console.scrolls() &&
                   whole.console.bells() == other.console.bells(),
               "scrolls or bells differ in %s", how);
    FUZZ_CHECK(whole.bios.cursor_shape() == other.bios.cursor_shape(), "cursor shape differs in %s",
               how);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in({data, size});
    std::vector<std::size_t> cuts(in.byte() % 33u);
    for (std::size_t& cut : cuts) {
        cut = in.byte();
    }
    const std::span<const std::uint8_t> stream = in.rest();

    Console whole;
    whole.console.write(stream);
    whole.check_cursor("one write");
    whole.check_outside_page("one write");

    // Writes of the given lengths, empty ones too, then the rest.
    Console cut;
    std::size_t at = 0;
    for (const std::size_t length : cuts) {
        const std::size_t n = std::min(length, stream.size() - at);
        cut.console.write(stream.subspan(at, n));
        cut.check_cursor("a cut write");
        at += n;
    }
    cut.console.write(stream.subspan(at));
    cut.check_cursor("the last cut write");
    cut.check_outside_page("cut writes");
    check_same(whole, cut, "cut writes");

    Console single;
    for (const std::uint8_t byte : stream) {
        single.console.write(byte);
        single.check_cursor("a one-byte write");
    }
    single.check_outside_page("one-byte writes");
    check_same(whole, single, "one-byte writes");
    return 0;
}
