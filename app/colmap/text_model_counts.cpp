#include "app/colmap/text_model_counts.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/base/utf8.h"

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

std::int64_t countDataLines(const std::vector<std::string>& lines) {
  std::int64_t count = 0;
  for (const auto& line : lines) {
    const auto text = trimmed(line);
    if (!text.empty() && text.front() != '#') ++count;
  }
  return count;
}

std::vector<std::string_view> spaceSeparatedFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start <= line.size()) {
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

}  // namespace

std::optional<std::int64_t> colmapHeaderCount(const std::vector<std::string>& lines,
                                              std::string_view prefix) {
  for (const auto& line : lines) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(line).substr(prefix.size());
    while (!rest.empty() && !isDigit(rest.front())) rest.remove_prefix(1);
    std::size_t length = 0;
    while (length < rest.size() && isDigit(rest[length])) ++length;
    if (length == 0) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + length, value);
    if (error != std::errc() || end != rest.data() + length) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::vector<std::string> readTextLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Could not read the text file", file,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    throw fs::filesystem_error("Could not read the text file", file,
                               std::make_error_code(std::errc::io_error));
  }
  if (!base::isValidUtf8(text)) {
    throw fs::filesystem_error("The text file is not UTF-8", file,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::int64_t countTextModelCameras(const fs::path& file) {
  const auto lines = readTextLines(file);
  if (const auto count = colmapHeaderCount(lines, "# Number of cameras:")) return *count;
  return countDataLines(lines);
}

std::int64_t countTextModelImages(const fs::path& file) {
  const auto lines = readTextLines(file);
  if (const auto count = colmapHeaderCount(lines, "# Number of images:")) return *count;
  std::int64_t count = 0;
  for (const auto& line : lines) {
    const auto fields = spaceSeparatedFields(line);
    if (fields.size() >= 10 && isDecimalInteger(fields.front())) ++count;
  }
  return count;
}

std::int64_t countTextModelPoints(const fs::path& file) {
  const auto lines = readTextLines(file);
  if (const auto count = colmapHeaderCount(lines, "# Number of points:")) return *count;
  return countDataLines(lines);
}

TextModelCounts readTextModelCounts(const fs::path& folder) {
  TextModelCounts counts;
  counts.cameras = countTextModelCameras(folder / "cameras.txt");
  counts.images = countTextModelImages(folder / "images.txt");
  counts.points = countTextModelPoints(folder / "points3D.txt");
  return counts;
}

}  // namespace nimbrel::colmap
