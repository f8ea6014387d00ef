// What the fuzz targets share: reading a fuzzer's bytes as the parts of a
// case, and failing loudly when a property does not hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fuzz {

// A property that must hold; libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: %s does not hold: ", __FILE__, __LINE__, #condition);     \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fputc('\n', stderr);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// The input, taken from the front. Past its end every read gives 0.
class Bytes {
  public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
    std::uint16_t word() {
        const auto low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
    std::span<const std::uint8_t> take(std::size_t count) {
        const std::size_t n = count < left() ? count : left();
        const auto part = data_.subspan(at_, n);
        at_ += n;
        return part;
    }
    std::span<const std::uint8_t> rest() { return take(left()); }
    std::size_t left() const { return data_.size() - at_; }
    bool done() const { return at_ >= data_.size(); }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// Bytes as a terminal delivers them: in reads of 0 to 15 bytes, each after a
// pause. A chunk's first byte says how long it is (low four bits), how long
// the pause before it is (next three bits) and whether something else
// happens before it (top bit), as the target decides.
struct Chunk {
    std::chrono::nanoseconds pause;
    bool flag;
    std::span<const std::uint8_t> bytes;
};

inline Chunk next_chunk(Bytes& in) {
    using namespace std::chrono_literals;
    // Around the 50 ms that tells a lone Esc from a sequence, and far off.
    constexpr std::chrono::nanoseconds pauses[] = {0ns, 1ns, 1ms, 10ms, 49ms, 50ms, 51ms, 1s};
    const std::uint8_t head = in.byte();
    return {pauses[(head >> 4) & 7], (head & 0x80) != 0, in.take(head & 0x0F)};
}

} // namespace fuzz
