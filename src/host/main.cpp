// skenzatron: the show on a virtual PC, with the host's standard streams as
// its DOS handles and the controlling terminal as its monitor and keyboard.
#include "host/play.h"

int main() { return host::play_show(); }
