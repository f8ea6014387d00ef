/*
 * Models channel 0 of the PC's timer without ticking it: the count and the output pin are worked
 * out from the clocks elapsed since loaded_at_. A command write picks the mode and the byte
 * access, data writes then load the count and restart that time, and reads return a latched value
 * if one waits, else the live count. Latches and the two byte-order flags are the state carried
 * from one port access to the next.
 */
#include "virtual_pc/pit.h"

namespace vpc {

long long Pit::clocks_since_load(Nanos now) const { return cycles_in(now - loaded_at_, input_hz); }

std::uint16_t Pit::count(Nanos now) const {
    const long long n = period();
    const long long clocks = clocks_since_load(now);
    long long value = 0;
    if (mode_ == 3) {
        // Square wave: the counter steps down by two and reloads every half
        // period, so it passes through its range twice per output cycle.
        const long long even = n & ~1LL;
        const long long half = even / 2;
        // With n = 10, half is 5: the value runs 10, 8, 6, 4, 2 and reloads to 10.
        value = even - 2 * (clocks % half);
    } else if (mode_ == 2) {
        // With n = 4 this reads 4, 3, 2, 1, then 4 again, never 0.
        value = n - clocks % n;
    } else {
        // One-shot and strobe modes count down once and then wrap.
        value = n - clocks % 65536;
        // With n = 3, the third clock gives 65536, which the mask below turns into 0, and the
        // fourth gives 65535.
        if (value <= 0) {
            value += 65536;
        }
    }
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

bool Pit::output(Nanos now) const {
    const long long n = period();
    const long long clocks = clocks_since_load(now);
    if (mode_ == 3) {
        // An odd period gives the extra clock to the high half: n = 5 is high for three clocks and
        // low for two.
        return clocks % n < (n + 1) / 2;
    }
    if (mode_ == 2) {
        return clocks % n != n - 1;
    }
    return clocks >= n;
}

// Only the square wave gets a forecast; other modes return `now`, promising nothing. With n = 5
// and 7 clocks gone, the cycle is 2 clocks in, so the pin falls one clock later, at clock 8.
Nanos Pit::output_steady_until(Nanos now) const {
    if (mode_ != 3) {
        return now;
    }
    const long long n = period();
    const long long clocks = clocks_since_load(now);
    const long long into_cycle = clocks % n;
    const long long high_clocks = (n + 1) / 2;
    const long long to_change =
        into_cycle < high_clocks ? high_clocks - into_cycle : n - into_cycle;
    return loaded_at_ + time_of_cycle(clocks + to_change, input_hz);
}

std::uint8_t Pit::status(Nanos now) const {
    // Mode 3 with low-then-high access and the pin high gives 0x80 + 0x30 + 0x06 = 0xB6.
    return static_cast<std::uint8_t>((output(now) ? 0x80 : 0x00) | (access_ << 4) | (mode_ << 1));
}

std::uint8_t Pit::read_byte(std::uint16_t value) {
    if (access_ == 1) {
        return static_cast<std::uint8_t>(value & 0xFF);
    }
    if (access_ == 2) {
        return static_cast<std::uint8_t>(value >> 8);
    }
    const bool high = high_byte_next_;
    high_byte_next_ = !high_byte_next_;
    return static_cast<std::uint8_t>(high ? value >> 8 : value & 0xFF);
}

std::uint8_t Pit::read_port(std::uint16_t port, Nanos now) {
    if (port != channel0_port) {
        return 0xFF; // the command register cannot be read
    }
    // When both are latched, the status is read out before the count.
    if (latched_status_) {
        const std::uint8_t value = *latched_status_;
        latched_status_.reset();
        return value;
    }
    if (latched_count_) {
        const std::uint16_t value = *latched_count_;
        // Must be worked out before read_byte, which flips high_byte_next_. A two-byte latch thus
        // survives its first read, and both halves come from one count.
        const bool last_byte = access_ != 3 || high_byte_next_;
        const std::uint8_t byte = read_byte(value);
        if (last_byte) {
            latched_count_.reset();
        }
        return byte;
    }
    return read_byte(count(now));
}

void Pit::write_port(std::uint16_t port, std::uint8_t value, Nanos now) {
    if (port == channel0_port) {
        if (access_ == 3 && !write_high_next_) {
            // The low byte only waits here; the running count goes on undisturbed until the high
            // byte completes the reload value.
            pending_low_ = value;
            write_high_next_ = true;
            return;
        }
        const std::uint16_t low = access_ == 2 ? 0 : (access_ == 3 ? pending_low_ : value);
        const std::uint16_t high = access_ == 1 ? 0 : value;
        reload_ = static_cast<std::uint16_t>(low | (high << 8));
        write_high_next_ = false;
        loaded_at_ = now;
        return;
    }
    if (port != command_port) {
        return;
    }
    const int channel = value >> 6;
    if (channel == 3) {
        // Read-back: bit 5 clear latches the count, bit 4 clear the status,
        // bit 1 selects channel 0. A latch already waiting is kept.
        if ((value & 0x02) == 0) {
            return;
        }
        if ((value & 0x10) == 0 && !latched_status_) {
            latched_status_ = status(now);
        }
        if ((value & 0x20) == 0 && !latched_count_) {
            latched_count_ = count(now);
            high_byte_next_ = false;
        }
        return;
    }
    if (channel != 0) {
        return; // channels 1 and 2 (refresh, speaker) are not modelled
    }
    const std::uint8_t access = (value >> 4) & 0x03;
    if (access == 0) {
        if (!latched_count_) {
            latched_count_ = count(now);
            high_byte_next_ = false;
        }
        return;
    }
    access_ = access;
    mode_ = (value >> 1) & 0x07;
    // Modes 6 and 7 are aliases of 2 and 3.
    if (mode_ >= 6) {
        mode_ = static_cast<std::uint8_t>(mode_ - 4);
    }
    // A new command drops stale latches and half-finished byte pairs, but leaves reload_ and
    // loaded_at_ until a count is written.
    latched_count_.reset();
    latched_status_.reset();
    high_byte_next_ = false;
    write_high_next_ = false;
}

} // namespace vpc
