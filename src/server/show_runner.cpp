#include "server/show_runner.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <thread>

namespace server {

void prepare_show() {}

ShowOutcome play_show_to(ChannelLink& link, const VisitorTerminal& terminal, const Options&) {
    link.write("skenzatron-server: " + terminal.term + " " + std::to_string(terminal.columns) +
               "x" + std::to_string(terminal.rows) + "\r\n");
    {
        const struct mallinfo2 info = mallinfo2();
        std::fprintf(stderr, "arena %zu inuse %zu free %zu mmap %zu\n", info.arena, info.uordblks,
                     info.fordblks, info.hblkhd);
    }
    // Until the show is here: a key wait.
    std::array<std::uint8_t, 64> keys{};
    while (!link.closed()) {
        link.pump(1000);
        if (link.read_some(keys) > 0) {
            break;
        }
    }
    return {link.closed() ? Ending::hung_up : Ending::finished, 0};
}

} // namespace server
