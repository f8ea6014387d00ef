// The show on a visitor's terminal: one virtual PC, one monitor and one show
// session over the SSH channel's link, in the visitor's own process.
#pragma once

#include "server/visitor.h"

namespace server {

// What every visitor's show reads, read once in the listener before any
// visitor comes: what the terminal database says of each terminal it
// describes. A visitor's terminal name is then only looked up in memory.
void prepare_show();

ShowOutcome play_show_to(ChannelLink& link, const VisitorTerminal& terminal, const Options& options,
                         const VisitorStack& stack, const LateWake& late);

} // namespace server
