#include "app/colmap/text_model_observations.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/file_system.h"
#include "app/colmap/text_model_counts.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> list;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isSpace(line[at])) ++at;
    const auto start = at;
    while (at < line.size() && !isSpace(line[at])) ++at;
    if (at > start) list.push_back(line.substr(start, at - start));
  }
  return list;
}

bool isComment(std::string_view line) {
  const auto list = fields(line);
  return !list.empty() && list.front().front() == '#';
}

// As COLMAP's stream reading takes a coordinate: "nan", "inf" and values beyond double's range
// are no position.
bool isFiniteNumber(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string text;
  for (const auto piece : pieces) {
    if (!text.empty()) text += ' ';
    text += piece;
  }
  return text;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// As COLMAP writes its header means: 17 significant digits, the shortest form.
std::string meanText(std::int64_t total, std::int64_t count) {
  const double mean = count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count);
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, mean, std::chars_format::general, 17).ptr;
  return std::string(text, end);
}

void replaceHeader(std::vector<std::string>& lines, std::string_view prefix, const std::string& line) {
  for (auto& candidate : lines) {
    if (candidate.starts_with(prefix)) {
      candidate = line;
      return;
    }
  }
}

// COLMAP prints a finite coordinate in digits alone; only a non-finite one spells "nan" or "inf".
// A file without either (a model COLMAP could undistort whole) needs no parse.
bool mayHoldNonFinite(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Could not read the text file", file,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  const auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  constexpr std::size_t chunk = 1 << 20;
  std::string buffer(2 + chunk, '\0');
  std::size_t carried = 0;  // the last bytes of the previous chunk, at the buffer's start
  while (in) {
    in.read(buffer.data() + carried, static_cast<std::streamsize>(chunk));
    const auto size = carried + static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i + 2 < size; ++i) {
      const char a = lower(buffer[i]), b = lower(buffer[i + 1]), c = lower(buffer[i + 2]);
      if ((a == 'n' && b == 'a' && c == 'n') || (a == 'i' && b == 'n' && c == 'f')) return true;
    }
    carried = std::min<std::size_t>(size, 2);
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(size - carried),
              buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.begin());
  }
  if (in.bad()) {
    throw fs::filesystem_error("Could not read the text file", file,
                               std::make_error_code(std::errc::io_error));
  }
  return false;
}

// One image's observations: the line they are on, and the new index of each (none: removed).
struct ImageObservations {
  std::size_t line = 0;
  std::vector<std::optional<std::int64_t>> newIndex;
  bool anyRemoved = false;
};

}  // namespace

std::int64_t removeObservationsWithoutPosition(const fs::path& folder) {
  if (!mayHoldNonFinite(folder / "images.txt")) return 0;
  auto imageLines = readTextLines(folder / "images.txt");
  std::map<std::int64_t, ImageObservations> images;
  std::int64_t imageCount = 0;
  std::int64_t removed = 0;
  std::optional<std::int64_t> imageId;
  bool expectImageLine = true;
  for (std::size_t i = 0; i < imageLines.size(); ++i) {
    const auto& line = imageLines[i];
    if (expectImageLine) {
      if (fields(line).empty() || isComment(line)) continue;
      ++imageCount;
      imageId = integer(fields(line).front());
      expectImageLine = false;
      continue;
    }
    expectImageLine = true;  // the image's observation line, whatever it holds
    const auto list = fields(line);
    if (!imageId || list.size() % 3 != 0) continue;
    ImageObservations observations{i, {}, false};
    std::int64_t kept = 0;
    for (std::size_t at = 0; at < list.size(); at += 3) {
      if (isFiniteNumber(list[at]) && isFiniteNumber(list[at + 1])) {
        observations.newIndex.emplace_back(kept++);
      } else {
        observations.newIndex.emplace_back(std::nullopt);
        observations.anyRemoved = true;
        ++removed;
      }
    }
    images[*imageId] = std::move(observations);
  }
  if (removed == 0) return 0;

  auto pointLines = readTextLines(folder / "points3D.txt");
  std::set<std::int64_t> removedPoints;
  std::int64_t pointCount = 0;
  std::int64_t observationCount = 0;
  std::vector<std::string> keptPointLines;
  for (auto& line : pointLines) {
    const auto list = fields(line);
    if (list.empty() || isComment(line)) {
      keptPointLines.push_back(line);
      continue;
    }
    const auto pointId = integer(list.front());
    if (!pointId || list.size() < 8 || (list.size() - 8) % 2 != 0) {
      ++pointCount;
      keptPointLines.push_back(line);
      continue;
    }
    std::vector<std::string_view> kept(list.begin(), list.begin() + 8);
    std::deque<std::string> renumbered;  // owns the new index texts `kept` points at; never moves them
    bool changed = false;
    for (std::size_t at = 8; at < list.size(); at += 2) {
      const auto image = integer(list[at]);
      const auto index = integer(list[at + 1]);
      const auto found = image ? images.find(*image) : images.end();
      if (found == images.end() || !found->second.anyRemoved || !index || *index < 0 ||
          static_cast<std::size_t>(*index) >= found->second.newIndex.size()) {
        kept.insert(kept.end(), {list[at], list[at + 1]});
        continue;
      }
      changed = true;
      const auto newIndex = found->second.newIndex[static_cast<std::size_t>(*index)];
      if (!newIndex) continue;
      renumbered.push_back(std::to_string(*newIndex));
      kept.insert(kept.end(), {list[at], renumbered.back()});
    }
    const auto trackLength = static_cast<std::int64_t>(kept.size() - 8) / 2;
    if (changed && trackLength < 2) {
      removedPoints.insert(*pointId);
      continue;
    }
    ++pointCount;
    observationCount += trackLength;
    keptPointLines.push_back(changed ? joined(kept) : line);
  }

  for (const auto& [image, observations] : images) {
    auto& line = imageLines[observations.line];
    const auto list = fields(line);
    std::vector<std::string_view> kept;
    bool changed = observations.anyRemoved;
    for (std::size_t at = 0; at < list.size(); at += 3) {
      if (!observations.newIndex[at / 3]) continue;
      const auto point = integer(list[at + 2]);
      const bool pointRemoved = point && removedPoints.contains(*point);
      changed = changed || pointRemoved;
      kept.insert(kept.end(), {list[at], list[at + 1], pointRemoved ? std::string_view("-1") : list[at + 2]});
    }
    if (changed) line = joined(kept);
  }

  replaceHeader(imageLines, "# Number of images:",
                "# Number of images: " + std::to_string(imageCount) +
                    ", mean observations per image: " + meanText(observationCount, imageCount));
  replaceHeader(keptPointLines, "# Number of points:",
                "# Number of points: " + std::to_string(pointCount) +
                    ", mean track length: " + meanText(observationCount, pointCount));
  base::writeFileAtomically(folder / "images.txt", joinedLines(imageLines));
  base::writeFileAtomically(folder / "points3D.txt", joinedLines(keptPointLines));
  return removed;
}

}  // namespace nimbrel::colmap
