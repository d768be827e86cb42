// The line rad-convert prints under an export error to say what the error means for the user's
// own input: the export's texts speak of formats and scenes, while here the input is the user's file.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace nimbrel {

// "  (...)" naming `input`, or nothing when the error's text already says all there is.
std::optional<std::string> radConvertInputReason(const std::exception& error, const std::string& input);

}  // namespace nimbrel
