// The text of each event's line (without the line feed). Wording, spacing and number formats are
// fixed, since a parent follows a run by these lines; paths and names go through the JSON escapes
// of format.h so that no name can break a line in two.
#pragma once

#include <ostream>
#include <string>

#include "orvane/protocol/events.h"

namespace orvane {

std::string printLine(const Event& event);

// The event's line and its line feed.
void writeLine(std::ostream& out, const Event& event);

}  // namespace orvane
