// Reading the trainer's lines back into events: the inverse of printer.h. A line is taken exactly
// as printed (no trimming); a line of no known form, or a known form with a malformed number,
// quote or escape, gives none. Every printed line parses back to an equal event, except that a
// base-stage iteration line carries no LOD level count (levels reads as 0).
#pragma once

#include <optional>
#include <string_view>

#include "orvane/protocol/events.h"

namespace orvane {

std::optional<Event> parseLine(std::string_view line);

}  // namespace orvane
