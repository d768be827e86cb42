// Lower-casing for comparing names from files with fixed ASCII names.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Under the full Unicode lower-case mapping, the only code points that become ASCII letters are
// A-Z and U+212A KELVIN SIGN (to "k"); every other code point lower-cases to non-ASCII text, and
// U+0130 to "i" followed by U+0307, which no fixed name contains. So mapping exactly those two
// gives the same comparisons with ASCII names as the full mapping. Other bytes are kept as
// they are (invalid UTF-8 included).
std::string lowercaseForNameMatch(std::string_view text);

}  // namespace nimbrel
