#include "terminal_os/locale.h"

#include "terminal/charset.h"

#include <clocale>
#include <cstdlib>
#include <langinfo.h>

namespace terminal {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The codeset to write in for a locale that is not installed, by the name
// the environment gives it.
std::string codeset_of_name() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const std::string value = variable(name);
        if (!value.empty()) {
            return codeset_of_locale_name(value);
        }
    }
    return "";
}

} // namespace

std::string locale_codeset() {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = current != nullptr ? current : "C";
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        return codeset_of_name();
    }
    const char* name = nl_langinfo(CODESET);
    const std::string codeset = name != nullptr ? name : "";
    std::setlocale(LC_CTYPE, saved.c_str());
    return codeset;
}

} // namespace terminal
