#include "orvane/core/format.h"

#include <cmath>
#include <cstdio>

namespace orvane {

std::string formatFloat(float value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
  return buffer;
}

std::string quotePath(std::string_view path) {
  std::string quoted;
  quoted.reserve(path.size() + 2);
  quoted.push_back('"');
  for (char c : path) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string quotePath(const std::filesystem::path& path) { return quotePath(std::string_view(path.native())); }

}  // namespace orvane
