// Numbers in texts shown to the user, written the way the user's locale writes them. The locale is
// ICU's default one, which follows LC_ALL, LC_NUMERIC and LANG like the rest of the desktop.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel::base {

// The integer with the locale's digit grouping: 4,000 in English, 4.000 in German; the C and
// POSIX locales group nothing (4000).
std::string groupedInteger(std::int64_t value);

// Makes `localeName` (an ICU locale name such as "en_US" or "de_DE") the process's default locale
// for the texts above. Tests use it, since they run with whatever LANG the machine has.
void setDefaultNumberLocale(const std::string& localeName);

}  // namespace nimbrel::base
