// The show on a visitor's terminal: one virtual PC and one monitor, over the
// SSH channel's link, in the visitor's own process.
#pragma once

#include "server/visitor.h"

namespace server {

// What every visitor's show reads, read once in the listener before any
// visitor comes (the terminal database).
void prepare_show();

ShowOutcome play_show_to(ChannelLink& link, const VisitorTerminal& terminal,
                         const Options& options);

} // namespace server
