#include "app/colmap/text_model_counts.h"

#include <charconv>
#include <functional>

#include "app/colmap/text_file_lines.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The first `most` pieces of the line split on spaces, empty pieces dropped.
std::vector<std::string_view> spaceSeparatedFields(std::string_view line, std::size_t most) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start <= line.size() && fields.size() < most) {
    const auto end = line.find(' ', start);
    const auto piece = line.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                         : end - start);
    if (!piece.empty()) fields.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

bool isDecimalInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The number a header line gives: none when `line` does not begin with `prefix`, has no digits
// after it, or their run does not fit.
std::optional<std::int64_t> headerLineCount(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  while (!rest.empty() && !isDigit(rest.front())) rest.remove_prefix(1);
  std::size_t length = 0;
  while (length < rest.size() && isDigit(rest[length])) ++length;
  if (length == 0) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + length, value);
  if (error != std::errc() || end != rest.data() + length) return std::nullopt;
  return value;
}

// The header's number, else the lines `isCounted` takes, found in one pass over the file: only
// the first line with the prefix is the header, whether or not it gives a number.
std::int64_t countTextModelLines(const fs::path& file, std::string_view prefix,
                                 const std::function<bool(std::string_view)>& isCounted) {
  bool headerSeen = false;
  std::optional<std::int64_t> header;
  std::int64_t counted = 0;
  forEachTextLine(file, [&](std::string_view line) {
    if (!headerSeen && line.starts_with(prefix)) {
      headerSeen = true;
      header = headerLineCount(line, prefix);
    }
    // Once the header has given its number, the rest is only read through.
    if (!header && isCounted(line)) ++counted;
  });
  return header.value_or(counted);
}

bool isDataLine(std::string_view line) {
  const auto text = trimmed(line);
  return !text.empty() && text.front() != '#';
}

}  // namespace

std::optional<std::int64_t> colmapHeaderCount(const std::vector<std::string>& lines,
                                              std::string_view prefix) {
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) return headerLineCount(line, prefix);
  }
  return std::nullopt;
}

std::vector<std::string> readTextLines(const fs::path& file) {
  std::vector<std::string> lines;
  forEachTextLine(file, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::int64_t countTextModelCameras(const fs::path& file) {
  return countTextModelLines(file, "# Number of cameras:", isDataLine);
}

std::int64_t countTextModelImages(const fs::path& file) {
  return countTextModelLines(file, "# Number of images:", [](std::string_view line) {
    const auto fields = spaceSeparatedFields(line, 10);
    return fields.size() >= 10 && isDecimalInteger(fields.front());
  });
}

std::int64_t countTextModelPoints(const fs::path& file) {
  return countTextModelLines(file, "# Number of points:", isDataLine);
}

TextModelCounts readTextModelCounts(const fs::path& folder) {
  TextModelCounts counts;
  counts.cameras = countTextModelCameras(folder / "cameras.txt");
  counts.images = countTextModelImages(folder / "images.txt");
  counts.points = countTextModelPoints(folder / "points3D.txt");
  return counts;
}

}  // namespace nimbrel::colmap
