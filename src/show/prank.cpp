#include "console/console.h"
#include "show/pause.h"
#include "show/show.h"

const char loader_error_text[] = "Stub exec failed:\ndos4gw.exe\nNo such file or directory\n";

// Typed one piece at a time, as if someone were answering at the keyboard.
const RetractionPiece retraction_pieces[retraction_piece_count] = {
    {"h", 75}, {"e", 75},  {"h", 75},  {"e ", 75}, {"j", 75},  {"u", 75},
    {"s", 75}, {"t ", 75}, {"k", 75},  {"i", 75},  {"d", 75},  {"d", 75},
    {"i", 75}, {"n", 75},  {"g ", 75}, {":", 80},  {")", 500},
};

int play_loader_prank() {
    console_write(loader_error_text);
    pause_ms(1500);
    for (const RetractionPiece& piece : retraction_pieces) {
        console_write(piece.text);
        pause_ms(piece.pause_ms);
    }
    return 0;
}
