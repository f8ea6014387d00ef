// The stored full-screen ANSI title: 23 rows of 78 columns in code page 437,
// ending in ESC[0m and the DOS end-of-file byte.
#pragma once

extern const char title_screen[];
