// The show as the product plays it, but for a stack overflow on demand, for
// the tests only: SIGUSR1 runs a handler that recurses on the program's own
// stack until the stack is gone.
#include "host/play.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace {

// Each call keeps a page of its own until the stack runs out; the sum
// after the call keeps it from becoming a loop.
constexpr std::size_t page_size = 4096;

std::size_t deeper(std::size_t depth) {
    std::array<char, page_size> page{};
    volatile char* const kept = page.data();
    kept[depth % page_size] = static_cast<char>(depth);
    if (depth == SIZE_MAX) {
        return 0;
    }
    return deeper(depth + 1) + static_cast<std::size_t>(kept[depth % page_size]);
}

void overflow_the_stack(int) { [[maybe_unused]] const std::size_t sum = deeper(0); }

} // namespace

int main() {
    std::signal(SIGUSR1, overflow_the_stack);
    return host::play_show();
}
