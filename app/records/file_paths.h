// Path helpers shared by the records: the file-URL text form stored in manifests, the
// "standardised" form of a path, and the last path component used in user-facing texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/base/path_text.h"

namespace nimbrel::records {

// An absolute, lexically normalised path ("." and ".." removed) without a trailing separator
// (except for the root itself). Relative paths are taken against the working directory, as a
// file URL made from a relative path would be. Symbolic links are not resolved.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// The path text of a file URL: as given, without a trailing separator (except for "/").
std::string urlPathText(const std::filesystem::path& path);

using base::lastPathComponent;

// "file://" followed by the percent-encoded absolute path (relative paths are taken against the
// working directory).
std::string fileURLText(const std::filesystem::path& path);

// The path of a "file:" URL text (an empty host or "localhost", an absolute percent-encoded
// path). Any other text, or a path that would hold a NUL byte, gives no value.
std::optional<std::filesystem::path> pathFromFileURLText(const std::string& text);

}  // namespace nimbrel::records
