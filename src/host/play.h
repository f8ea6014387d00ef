// The show as the Linux executable plays it: a virtual PC with the host's
// standard streams as its DOS handles, and the controlling terminal as its
// monitor and keyboard (or a terminal on standard input as its keyboard
// alone).
#pragma once

namespace host {

// Plays the show to its end; the program's exit status.
int play_show();
// Plays another program on the same machine, as the show is played (a test
// program that exercises one part of the machine).
int play(int (*program)());

} // namespace host
