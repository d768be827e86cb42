// Counting what a COLMAP text model holds (cameras.txt, images.txt, points3D.txt): the number in
// the header COLMAP writes, or a count of the data lines when there is no such header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::colmap {

struct TextModelCounts {
  std::int64_t cameras = 0;
  std::int64_t images = 0;
  std::int64_t points = 0;
  friend bool operator==(const TextModelCounts&, const TextModelCounts&) = default;
};

// Cameras, then images, then points of the model in `folder`; the first read failure is thrown.
TextModelCounts readTextModelCounts(const std::filesystem::path& folder);

// "# Number of cameras:" or the non-empty lines that are not comments.
std::int64_t countTextModelCameras(const std::filesystem::path& file);
// "# Number of images:" or the lines of 10 or more space-separated fields whose first field is a
// decimal integer (image lines; point lines begin with a coordinate).
std::int64_t countTextModelImages(const std::filesystem::path& file);
// "# Number of points:" or the non-empty lines that are not comments.
std::int64_t countTextModelPoints(const std::filesystem::path& file);

// The number after `prefix` on the first line that begins with it: the first run of digits after
// the prefix; none when there is no such line, no digits, or the run does not fit.
std::optional<std::int64_t> colmapHeaderCount(const std::vector<std::string>& lines,
                                              std::string_view prefix);

// The file as UTF-8, split at every line feed, empty pieces kept. Throws
// std::filesystem::filesystem_error when it cannot be read or is not UTF-8.
std::vector<std::string> readTextLines(const std::filesystem::path& file);

}  // namespace nimbrel::colmap
