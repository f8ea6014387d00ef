#include "title/title_screen.h"

// Placeholder until the drawing lands: clear, one prompt row, the ending.
const char title_screen[] = "\x1b[2J\x1b[0m"
                            "\x1b[1;30mpress any key to continue\x1b[0m\r\n"
                            "\x1b[0m\x1a";
