/*
 * Plays the show from fake loader error to verdict, between console start and finish.
 */
#include "show/show.h"

#include "console/console.h"
#include "screen/screen.h"
#include "title/title_screen.h"

int run_show() {
    save_palette();
    play_loader_prank();
    fade_palette_to_black();
    blank_text_screen();
    restore_palette();
    cursor_hide();
    console_write("%s", title_screen);
    wait_key();
    // Seeded after the key wait, so the second it ends in picks the verdict.
    seed_random();
    console_write(doctor_prefix);
    cursor_normal();
    draw_verdict();
    return 0;
}

int program_main() {
    console_start();
    const int status = run_show();
    console_finish();
    return status;
}
