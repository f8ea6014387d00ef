#include "server/show_runner.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace server {

void prepare_show() {}

ShowOutcome play_show_to(ChannelLink& link, const VisitorTerminal& terminal, const Options&) {
    link.write("skenzatron-server: " + terminal.term + " " + std::to_string(terminal.columns) +
               "x" + std::to_string(terminal.rows) + "\r\n");
    return {Ending::finished, 0};
}

} // namespace server
