// What the DOS bytes leave in force on a terminal, and what undoes it and
// puts it back: a table of streams, and the same checked against libvterm,
// which must show the same whether or not the stream was stopped between
// any two of its bytes.
#include "host/rendition.h"
#include "title/title_screen.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>
#include <vterm.h>

namespace {

using host::RenditionTracker;

// The view carries its own length, so NUL bytes reach the tracker like any others.
void feed(RenditionTracker& tracker, std::string_view bytes) {
    tracker.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// One stream and what the tracker must say after all of it. The flag speaks of the rendition
// alone: an open sequence leaves it false although there is still something to write at the stop.
struct Case {
    const char* name;
    std::string stream;
    bool changed;
    std::string give_back; // written when the show stops
    std::string take_back; // written when it is continued
};

// Keeps raw escape bytes out of the test output; a failure names the row instead.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// What is put back starts with a 0, so it does not depend on what the shell left in force. A later
// colour replaces an earlier one in its place: 1;31, then 32, 46 and 41 leave 0;1;32;41. Of the
// nine codes in the bounded row eight are kept, and 51, the oldest, goes. Some literals are split
// after a hex escape, because the digits or the letter c that follow would otherwise be read as
// part of it.
const Case cases[] = {
    {"nothing", "", false, "", ""},
    {"text and controls", "hello\r\n\t\a\x1a", false, "", ""},
    {"colours set", "\x1b[1;32mX", true, "\x1b[0m", "\x1b[0;1;32m"},
    {"colours reset", "\x1b[1;32mX\x1b[0m", false, "", ""},
    {"empty SGR resets", "\x1b[1;32m\x1b[m", false, "", ""},
    {"empty parameter resets", "\x1b[1;32m\x1b[;44m", true, "\x1b[0m", "\x1b[0;44m"},
    {"reset in the middle", "\x1b[1;31m\x1b[0;43m", true, "\x1b[0m", "\x1b[0;43m"},
    {"last colour wins", "\x1b[1;31m\x1b[32m\x1b[46m\x1b[41m", true, "\x1b[0m", "\x1b[0;1;32;41m"},
    {"bright colours", "\x1b[93;104m", true, "\x1b[0m", "\x1b[0;93;104m"},
    {"normal intensity", "\x1b[1m\x1b[2m\x1b[22m", false, "", ""},
    {"each attribute off", "\x1b[3;4;5;7;8;9m\x1b[23;24;25;27;28;29m", false, "", ""},
    {"default colours", "\x1b[31;42m\x1b[39;49m", false, "", ""},
    {"indexed colour", "\x1b[38;5;196m", true, "\x1b[0m", "\x1b[0;38;5;196m"},
    {"index 0 is no reset", "\x1b[1m\x1b[38;5;0m", true, "\x1b[0m", "\x1b[0;1;38;5;0m"},
    {"direct colour", "\x1b[48;2;1;2;3;1m", true, "\x1b[0m", "\x1b[0;1;48;2;1;2;3m"},
    {"two colours in one", "\x1b[93m\x1b[38;5;200;48;2;1;2;3m\x1b[49m", true, "\x1b[0m",
     "\x1b[0;38;5;200m"},
    {"colour without form", "\x1b[38;7m", true, "\x1b[0m", "\x1b[0;7m"},
    {"colour cut short", "\x1b[38;5m", true, "\x1b[0m", "\x1b[0;38;5m"},
    {"colon colour", "\x1b[58:2::9:8:7m", true, "\x1b[0m", "\x1b[0;58:2::9:8:7m"},
    {"curly underline", "\x1b[4:3m", true, "\x1b[0m", "\x1b[0;4:3m"},
    {"underline style off", "\x1b[4:3m\x1b[4:0m", false, "", ""},
    {"font and others", "\x1b[11m\x1b[51m\x1b[11m", true, "\x1b[0m", "\x1b[0;51;11m"},
    {"others bounded, oldest out", "\x1b[51;52;60;61;62;63;64;65;73m", true, "\x1b[0m",
     "\x1b[0;52;60;61;62;63;64;65;73m"},
    {"huge number", "\x1b[99999999999999999999999999m", true, "\x1b[0m",
     "\x1b[0;99999999999999999999999999m"},
    {"huge number after colour", "\x1b[38;99999999999999999999;1m", true, "\x1b[0m",
     "\x1b[0;1;99999999999999999999m"},
    {"too long to follow", "\x1b[" + std::string(200, '1') + "m", true, "\x1b[0m", ""},
    {"too long, then reset", "\x1b[" + std::string(200, '1') + "m\x1b[0m", false, "", ""},
    {"RIS resets",
     "\x1b[31m\x1b"
     "c",
     false, "", ""},
    {"DECSTR resets", "\x1b[31m\x1b[!p", false, "", ""},
    {"private sequence", "\x1b[>4;2m\x1b[?1m", false, "", ""},
    {"marker inside", "\x1b[1?m", false, "", ""},
    {"intermediate", "\x1b[1 m\x1b[1 ;1m", false, "", ""},
    {"SGR text inside a string", "\x1b]0;[31m\a\x1bP[31m\x1b\\", false, "", ""},
    {"CAN cancels", "\x1b[31\x18m", false, "", ""},
    {"SUB cancels", "\x1b[31\x1am", false, "", ""},
    {"ESC restarts", "\x1b[31\x1b[1m", true, "\x1b[0m", "\x1b[0;1m"},
    {"high byte ends a sequence",
     "\x1b[3\xdb"
     "1m",
     false, "", ""},
    {"CP437 text",
     "\xdb\xdc\xdf\xb0\xb1\xb2\x9b"
     "31m",
     false, "", ""},
    {"controls inside act", "\x1b[3\r\n1m", true, "\x1b[0m", "\x1b[0;31m"},
    // Cut short by the stop: the sequence is ended, and begun again on the
    // way back, without the controls that already acted.
    {"open CSI", "\x1b[0m\r\n\x1b[5C\x1b[", false, "\x18", "\x1b["},
    {"open SGR in colours", "\x1b[1;36;47mX\x1b[1;3\r", true, "\x18\x1b[0m",
     "\x1b[0;1;36;47m\x1b[1;3"},
    {"open ESC", "\x1b[7m\x1b", true, "\x18\x1b[0m", "\x1b[0;7m\x1b"},
    {"open string", "\x1b]2;title", false, "\x18", "\x1b]2;title"},
    {"open string too long", "\x1b]2;" + std::string(300, 't'), false, "\x18", ""},
    {"string ended by ESC", "\x1b]2;t\x1b\\", false, "", ""},
};

class RenditionTable : public testing::TestWithParam<Case> {};

// All three answers come from one tracker, so asking for the bytes that undo the rendition must
// not disturb those that put it back.
TEST_P(RenditionTable, UndoneAndPutBack) {
    const Case& c = GetParam();
    RenditionTracker tracker;
    feed(tracker, c.stream);
    EXPECT_EQ(tracker.changed(), c.changed);
    EXPECT_EQ(tracker.give_back(), c.give_back);
    EXPECT_EQ(tracker.take_back(), c.take_back);
}

INSTANTIATE_TEST_SUITE_P(Streams, RenditionTable, testing::ValuesIn(cases));

// The parser's state lives on between calls: 1;3 and then 6;47m make 36, not 3 and 6. Nothing
// counts as changed until the final m arrives.
TEST(Rendition, AnOpenSequenceGoesOnWhereItWasCut) {
    RenditionTracker tracker;
    feed(tracker, "\x1b[1;3");
    EXPECT_FALSE(tracker.changed());
    feed(tracker, "6;47m");
    EXPECT_EQ(tracker.take_back(), "\x1b[0;1;36;47m");
}

// Feeds 1 MiB in chunks of 4096 bytes to one tracker that is never renewed, so anything that piled
// up would go past the limits.
TEST(Rendition, AnyBytesCostBoundedMemory) {
    std::mt19937 random(16);
    std::uniform_int_distribution<int> byte(0, 255);
    RenditionTracker tracker;
    std::string chunk(4096, '\0');
    for (int round = 0; round < 256; ++round) {
        for (char& c : chunk) {
            // Mostly the bytes of sequences, so that long ones are made.
            const int b = byte(random);
            // The literal has 19 characters and its closing NUL, so b % 20 stays inside it. As 160
            // is 8 times 20, each of the 20 is equally likely; values from 160 up go in unchanged
            // as high bytes.
            c = static_cast<char>(b < 160 ? "\x1b[0123456789;:m]P\x07\x18"[b % 20] : b);
        }
        feed(tracker, chunk);
        // Five bytes are the longest answer: CAN to end an open sequence, then the four bytes of
        // ESC [ 0 m.
        EXPECT_LE(tracker.give_back().size(), 5u);
        EXPECT_LE(tracker.take_back().size(), 2048u);
    }
}

// A libvterm terminal, 8-bit (CP437 bytes are its Latin-1 characters).
class Terminal {
  public:
    // The screen layer must be obtained and reset before the first write, so that the cells start
    // out blank and in the default rendition.
    Terminal() : vt_(vterm_new(rows, columns), &vterm_free) {
        vterm_set_utf8(vt_.get(), 0);
        screen_ = vterm_obtain_screen(vt_.get());
        vterm_screen_reset(screen_, 1);
    }
    void write(std::string_view bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }

    // Whether the shell's text written now comes out as text, in the
    // default rendition.
    bool shell_text_plain() {
        // Taken before the write, which moves the cursor. Only the row is used, since the carriage
        // return brings the column to 0.
        VTermPos at{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &at);
        // From the start of the line, as the shell writes its prompt (and
        // so never past the last column).
        write("\r$");
        at.col = 0;
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, at, &cell);
        VTermScreenCellAttrs plain{};
        // The character test catches a sequence or string still open, which would swallow the $;
        // the others catch attributes or colours left on. Both attribute structures start zeroed,
        // so comparing their bytes is sound.
        return cell.chars[0] == '$' && std::memcmp(&cell.attrs, &plain, sizeof plain) == 0 &&
               VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
    }

    // The first cell where the two differ, or "".
    std::string difference(const Terminal& other) const {
        // Compares the visible cells only; the cursor position is not part of the result.
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                VTermScreenCell a{};
                VTermScreenCell b{};
                vterm_screen_get_cell(screen_, {row, column}, &a);
                vterm_screen_get_cell(other.screen_, {row, column}, &b);
                // Colours are tagged unions, so the library compares them; a byte comparison could
                // trip over bytes that the colour's type does not use.
                if (a.chars[0] != b.chars[0] ||
                    std::memcmp(&a.attrs, &b.attrs, sizeof a.attrs) != 0 ||
                    !vterm_color_is_equal(&a.fg, &b.fg) || !vterm_color_is_equal(&a.bg, &b.bg)) {
                    return "row " + std::to_string(row) + " column " + std::to_string(column);
                }
            }
        }
        return "";
    }

  private:
    static constexpr int rows = 25;
    static constexpr int columns = 80;
    // Owns the screen layer too: the pointer below must not be freed by itself and is good only as
    // long as this lives.
    std::unique_ptr<VTerm, decltype(&vterm_free)> vt_;
    VTermScreen* screen_ = nullptr;
};

// The stream stopped after its first `cut` bytes: given back, the shell's
// text comes out as text in the default rendition; then taken back and
// written to its end, `terminal` shows what the whole stream shows.
std::string stopped_at(std::string_view stream, std::size_t cut, Terminal& terminal) {
    // Two terminals are needed, because the check of the shell's text writes a $ that would spoil
    // the picture to be compared. With ESC [ 3 1 m cut after the 3, the second one gets ESC [ 3,
    // CAN, then ESC [ 3 again, and the remaining 1 m completes it.
    RenditionTracker tracker;
    feed(tracker, stream.substr(0, cut));
    Terminal shell;
    shell.write(stream.substr(0, cut));
    shell.write(tracker.give_back());
    terminal.write(stream.substr(0, cut));
    terminal.write(tracker.give_back());
    terminal.write(tracker.take_back());
    terminal.write(stream.substr(cut));
    return shell.shell_text_plain() ? "" : "the shell's text not plain";
}

// Serves the failure message only: it works out afresh what was written on the way back.
std::string put_back(std::string_view stream) {
    RenditionTracker tracker;
    feed(tracker, stream);
    return tracker.take_back();
}

// Cuts from 0 up to and including the full length, so a stop before the first byte and one after
// the last are tried too. Every cut replays the whole stream, so the time grows with the square of
// its length.
void expect_same_at_every_cut(std::string_view stream) {
    Terminal whole;
    whole.write(stream);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Terminal stopped;
        const std::string fault = stopped_at(stream, cut, stopped);
        const std::string difference = whole.difference(stopped);
        if (!fault.empty() || !difference.empty()) {
            // Shows up to 24 bytes around the cut, 16 before it and 8 after: for a cut at 40,
            // bytes 24 to 47. Ends at the first bad cut, as later ones would mostly repeat it.
            ADD_FAILURE() << "stopped after byte " << cut << " ("
                          << testing::PrintToString(
                                 std::string(stream.substr(cut > 16 ? cut - 16 : 0, 24)))
                          << "): " << fault << " " << difference << " after "
                          << testing::PrintToString(put_back(stream.substr(0, cut)));
            return;
        }
    }
}

TEST(RenditionOnATerminal, TheTitleShowsTheSameWhereverItIsStopped) {
    expect_same_at_every_cut(title_screen);
}

TEST(RenditionOnATerminal, MixedRenditionsShowTheSameWhereverTheyAreStopped) {
    // The empty string is a parameter too and resets like 0. The entries with semicolons or colons
    // put cuts inside extended colours and underline styles.
    const char* const parameters[] = {"0",   "1",        "3",          "4",  "5",  "7",  "8",
                                      "9",   "11",       "22",         "23", "24", "25", "27",
                                      "29",  "31",       "39",         "42", "49", "93", "104",
                                      "4:3", "38;5;200", "48;2;1;2;3", ""};
    // A fixed seed, so a failing cut can be found again on the next run.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(parameters) - 1);
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        stream += "\x1b[";
        stream += parameters[pick(random)];
        if (i % 3 == 0) {
            stream += ';';
            stream += parameters[pick(random)];
        }
        // Two letters after each sequence make its rendition visible in cells. The 200 rounds give
        // 400 characters, five rows of 80, so nothing scrolls off before the comparison.
        stream += "mab";
    }
    expect_same_at_every_cut(stream);
}

} // namespace
