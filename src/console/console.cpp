/*
 * Formats the program's text and sends it to DOS through one shared buffer. Characters pass
 * through put, which widens line ends, to put_raw, which flushes whenever the buffer reaches its
 * capacity. A device is also flushed after each console_write, while a file's last partial block
 * waits for console_finish. The state is set up on first use if console_start has not run.
 */
#include "console/console.h"

#include "platform/platform.h"

#include <stdarg.h>

namespace {

// A character device gets each call's text at once, in runs of at most 80
// bytes; a file gets 512-byte blocks, the remainder at exit.
constexpr uint16_t device_run_bytes = 80;
constexpr uint16_t file_block_bytes = 512;

struct Output {
    bool started;
    bool to_device;
    uint16_t cursor_shape;
    uint16_t used;
    char buffer[file_block_bytes];
};

Output output;

uint16_t capacity() { return output.to_device ? device_run_bytes : file_block_bytes; }

void flush() {
    if (output.used != 0) {
        dos_write(dos_stdout, output.buffer, output.used);
        output.used = 0;
    }
}

// There is always room for one more byte on entry, as a full buffer is flushed at once.
void put_raw(char c) {
    output.buffer[output.used++] = c;
    if (output.used == capacity()) {
        flush();
    }
}

void put(char c) {
    if (c == '\n') {
        put_raw('\r');
    }
    put_raw(c);
}

void put_string(const char* s) {
    while (*s != '\0') {
        put(*s++);
    }
}

void put_unsigned(uint32_t value, uint32_t base) {
    // Ten digits hold the largest value in base 10, 4294967295; a base below 10 could need more.
    char digits[10];
    int count = 0;
    do {
        const uint32_t digit = value % base;
        digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0);
    // The digits were found lowest first, so they go out backwards: 47 in base 16 is stored as f,
    // 2 and written 2f.
    while (count > 0) {
        put(digits[--count]);
    }
}

void put_signed(int32_t value) {
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
        put('-');
        // Negated as unsigned, since -2147483648 has no positive int32_t; it gives 2147483648.
        magnitude = 0u - magnitude;
    }
    put_unsigned(magnitude, 10);
}

void format_to_output(const char* format, va_list args) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        switch (p[1]) {
        case 's': put_string(va_arg(args, const char*)); break;
        case 'c': put(static_cast<char>(va_arg(args, int))); break;
        case 'd': put_signed(va_arg(args, int)); break;
        case 'u': put_unsigned(va_arg(args, unsigned), 10); break;
        case 'x': put_unsigned(va_arg(args, unsigned), 16); break;
        case '%': put('%'); break;
        // This continue belongs to the for loop and skips the ++p below, which would step onto the
        // terminator and let the loop run past it.
        case '\0': put('%'); continue; // a lone % at the end stays
        default:
            put('%');
            put(p[1]);
            break;
        }
        ++p;
    }
}

} // namespace

uint16_t normal_cursor_shape(uint8_t video_mode, uint8_t last_row) {
    if (video_mode == 7) {
        return 0x0B0C;
    }
    if (last_row == 42) {
        return 0x0600;
    }
    return 0x0607;
}

void console_start() {
    output.to_device = (dos_device_info(dos_stdout) & dos_device_is_char) != 0;
    output.cursor_shape = normal_cursor_shape(bios_video_mode(), bios_last_row());
    // Drops anything still held, so a restart must come after a flush.
    output.used = 0;
    output.started = true;
}

void console_write(const char* format, ...) {
    if (!output.started) {
        console_start();
    }
    va_list args;
    va_start(args, format);
    format_to_output(format, args);
    va_end(args);
    if (output.to_device) {
        flush();
    }
}

void console_finish() { flush(); }

uint8_t wait_key() { return dos_read_char_no_echo(); }

void cursor_hide() { bios_set_cursor_shape(0x2000); }

void cursor_normal() {
    // Without this a first call would set the shape to 0, the value before the start.
    if (!output.started) {
        console_start();
    }
    bios_set_cursor_shape(output.cursor_shape);
}
