// The character set the user's locale writes the terminal in.
#pragma once

#include <string>

namespace terminal {

// The character set of the locale the environment names (LC_ALL, LC_CTYPE,
// LANG), as nl_langinfo names it: "UTF-8", "ISO-8859-1", "ANSI_X3.4-1968"
// (the C and POSIX locales)... The process's own locale is left as it was.
// Where the locale named is not installed, its name still says whether it
// is UTF-8; any other is written in ASCII (codeset_of_locale_name). Empty
// where the environment names none.
std::string locale_codeset();

} // namespace terminal
