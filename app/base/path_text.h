// Paths as a user reads them in messages.
#pragma once

#include <filesystem>
#include <string>

namespace nimbrel::base {

// The last path component the way a user sees it: "/a/b/" and "/a/b" both give "b".
std::string lastPathComponent(const std::filesystem::path& path);

}  // namespace nimbrel::base
