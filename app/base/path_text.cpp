/*
 * Drops trailing slashes before taking the last component, because filename() of "/a/b/" is empty;
 * "/" is returned as it is.
 */
#include "app/base/path_text.h"

namespace nimbrel::base {

std::string lastPathComponent(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return text;
  return std::filesystem::path(text).filename().string();
}

}  // namespace nimbrel::base
