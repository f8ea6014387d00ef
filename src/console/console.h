// What the show needs of the DOS console, the keyboard and the BIOS cursor.
#pragma once

#include <stdint.h>

// Learns, once before the show, what kind of device standard output is and
// which cursor shape is normal for the video mode the BIOS reports.
void console_start();

// Formatted print to standard output. Understands %s, %c, %d, %u, %x and %%;
// anything else after a % is written as it stands. Every LF goes out as CR LF.
void console_write(const char* format, ...);

// Writes whatever file output is still held back; called once at exit.
void console_finish();

// One byte of standard input, without echo or Ctrl-C check.
uint8_t wait_key();

void cursor_hide();
void cursor_normal();

// The normal underline cursor for a video mode and BIOS last-row number.
uint16_t normal_cursor_shape(uint8_t video_mode, uint8_t last_row);
