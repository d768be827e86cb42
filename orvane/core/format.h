// Number and path formats of the trainer's output lines; the app parses these lines back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// General format, 6 significant digits ("%g"); non-finite values as inf, -inf, nan.
std::string formatFloat(float value);

// The text with JSON string escapes: '"' and '\' behind a backslash, \n, \r and \t, every other
// control byte as \u00XX. A parent reads the output line by line, so a line break inside a name
// must never reach the stream raw. Other bytes pass unchanged.
std::string escapeJsonText(std::string_view text);

// A double-quoted path with JSON string escapes (reads back as a JSON string literal).
std::string quotePath(std::string_view path);
std::string quotePath(const std::filesystem::path& path);

}  // namespace orvane
