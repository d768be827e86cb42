// The order in which a file browser lists names.
#pragma once

#include <string_view>

namespace nimbrel::base {

// Runs of ASCII digits compared as numbers, other runs compared ignoring case
// (compareIgnoringCase); names equal under that rule are ordered by their bytes, so the order is
// total and repeatable.
bool naturalNameLess(std::string_view left, std::string_view right);

}  // namespace nimbrel::base
