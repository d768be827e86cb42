// Number and path formats of the trainer's output lines; the app parses these lines back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// General format, 6 significant digits ("%g"); non-finite values as inf, -inf, nan.
std::string formatFloat(float value);

// A double-quoted path with '"' and '\' escaped by a backslash (reads back as a JSON string).
std::string quotePath(std::string_view path);
std::string quotePath(const std::filesystem::path& path);

}  // namespace orvane
