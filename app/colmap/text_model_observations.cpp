#include "app/colmap/text_model_observations.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/base/file_system.h"
#include "app/colmap/text_file_lines.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The line's fields into `list` (cleared first; reused, so a long model does not allocate per line).
void splitFields(std::string_view line, std::vector<std::string_view>& list) {
  list.clear();
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isSpace(line[at])) ++at;
    const auto start = at;
    while (at < line.size() && !isSpace(line[at])) ++at;
    if (at > start) list.push_back(line.substr(start, at - start));
  }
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

// As COLMAP writes its header means: 17 significant digits, the shortest form.
std::string meanText(std::int64_t total, std::int64_t count) {
  const double mean = count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count);
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, mean, std::chars_format::general, 17).ptr;
  return std::string(text, end);
}

// One image's observation line, as the first pass over images.txt learns it. Only the removed
// indices are kept, so what is held grows with what goes, not with the model.
struct ImageObservations {
  std::size_t line = 0;  // its number among the file's lines
  std::size_t count = 0;
  std::vector<std::size_t> removed;  // ascending

  // The index an observation moves to; none when it is removed itself.
  std::optional<std::size_t> newIndex(std::size_t index) const {
    const auto before = std::lower_bound(removed.begin(), removed.end(), index);
    if (before != removed.end() && *before == index) return std::nullopt;
    return index - static_cast<std::size_t>(before - removed.begin());
  }
};

struct ImagesPass {
  std::map<std::int64_t, ImageObservations> images;  // the last observation line of each image
  std::int64_t imageCount = 0;
  std::int64_t removed = 0;
};

// Which observations of images.txt have no finite position. The image lines are not looked into:
// a name may spell "nan" or "inf".
ImagesPass findObservationsWithoutPosition(const fs::path& file) {
  ImagesPass pass;
  std::optional<std::int64_t> imageId;
  bool expectImageLine = true;
  std::size_t number = 0;
  std::vector<std::string_view> list;
  forEachTextLine(file, [&](std::string_view line) {
    const auto lineNumber = number++;
    splitFields(line, list);
    if (expectImageLine) {
      if (list.empty() || list.front().front() == '#') return;
      ++pass.imageCount;
      imageId = integer(list.front());
      expectImageLine = false;
      return;
    }
    expectImageLine = true;  // the image's observation line, whatever it holds
    if (!imageId || list.size() % 3 != 0) return;
    ImageObservations observations{lineNumber, list.size() / 3, {}};
    for (std::size_t at = 0; at < list.size(); at += 3) {
      if (!isFiniteNumber(list[at]) || !isFiniteNumber(list[at + 1])) {
        observations.removed.push_back(at / 3);
      }
    }
    pass.images[*imageId] = std::move(observations);
  });
  for (const auto& [image, observations] : pass.images) {
    pass.removed += static_cast<std::int64_t>(observations.removed.size());
  }
  return pass;
}

enum class PointChange { unchanged, renumbered, removed };

// A line of points3D.txt with its track following the removed observations: unchanged, its track
// renumbered into `out`, or removed with fewer than two observations left. `trackLength` is the
// length of the track kept.
PointChange followObservations(const std::vector<std::string_view>& list, const ImagesPass& images,
                               std::string& out, std::int64_t& trackLength) {
  trackLength = static_cast<std::int64_t>(list.size() - 8) / 2;
  bool changed = false;
  for (std::size_t at = 8; at < list.size() && !changed; at += 2) {
    const auto image = integer(list[at]);
    const auto index = integer(list[at + 1]);
    const auto found = image ? images.images.find(*image) : images.images.end();
    changed = found != images.images.end() && !found->second.removed.empty() && index &&
              *index >= 0 && static_cast<std::size_t>(*index) < found->second.count;
  }
  if (!changed) return PointChange::unchanged;
  out.clear();
  trackLength = 0;
  for (std::size_t at = 0; at < 8; ++at) {
    if (at > 0) out += ' ';
    out += list[at];
  }
  for (std::size_t at = 8; at < list.size(); at += 2) {
    const auto image = integer(list[at]);
    const auto index = integer(list[at + 1]);
    const auto found = image ? images.images.find(*image) : images.images.end();
    if (found == images.images.end() || found->second.removed.empty() || !index || *index < 0 ||
        static_cast<std::size_t>(*index) >= found->second.count) {
      (out += ' ').append(list[at]).append(" ").append(list[at + 1]);
    } else if (const auto moved = found->second.newIndex(static_cast<std::size_t>(*index))) {
      (out += ' ').append(list[at]).append(" ").append(std::to_string(*moved));
    } else {
      continue;
    }
    ++trackLength;
  }
  return trackLength < 2 ? PointChange::removed : PointChange::renumbered;
}

// A line of a 3D point: an integer identifier, position, colour, error and whole pairs of track.
bool isPointLine(const std::vector<std::string_view>& list) {
  return !list.empty() && list.front().front() != '#' && integer(list.front()) && list.size() >= 8 &&
         (list.size() - 8) % 2 == 0;
}

struct PointsPass {
  std::set<std::int64_t> removedPoints;
  std::int64_t pointCount = 0;
  std::int64_t observationCount = 0;
};

PointsPass findRemovedPoints(const fs::path& file, const ImagesPass& images) {
  PointsPass pass;
  std::vector<std::string_view> list;
  std::string scratch;
  forEachTextLine(file, [&](std::string_view line) {
    splitFields(line, list);
    if (list.empty() || list.front().front() == '#') return;
    if (!isPointLine(list)) {
      ++pass.pointCount;
      return;
    }
    std::int64_t trackLength = 0;
    if (followObservations(list, images, scratch, trackLength) == PointChange::removed) {
      pass.removedPoints.insert(*integer(list.front()));
      return;
    }
    ++pass.pointCount;
    pass.observationCount += trackLength;
  });
  return pass;
}

// The observation line of an image without its removed observations, and with -1 for the 3D
// points that went; false when neither touches it.
bool keepObservations(const std::vector<std::string_view>& list, const ImageObservations& observations,
                      const std::set<std::int64_t>& removedPoints, std::string& out) {
  bool changed = !observations.removed.empty();
  out.clear();
  auto removed = observations.removed.begin();
  for (std::size_t at = 0; at < list.size(); at += 3) {
    if (removed != observations.removed.end() && *removed == at / 3) {
      ++removed;
      continue;
    }
    const auto point = integer(list[at + 2]);
    const bool pointRemoved = point && removedPoints.contains(*point);
    changed = changed || pointRemoved;
    if (!out.empty()) out += ' ';
    out.append(list[at]).append(" ").append(list[at + 1]).append(" ");
    out.append(pointRemoved ? std::string_view("-1") : list[at + 2]);
  }
  return changed;
}

// Writes the file's lines joined by line feeds, each as `rewrite` gives it (none: left out),
// through a buffer, over the file once all are written; `held` learns the most the buffer held. A
// read failure of the file itself is thrown as it was raised, and the file is left as it was.
void rewriteLines(const fs::path& file, ObservationRemovalHeld& held,
                  const std::function<std::optional<std::string_view>(std::string_view)>& rewrite) {
  std::exception_ptr readFailure;
  try {
    base::replaceFileAtomically(file, [&](int fd) {
      std::string buffer;
      int code = 0;
      bool first = true;
      try {
        forEachTextLine(file, [&](std::string_view line) {
          const auto written = rewrite(line);
          if (!written || code != 0) return;
          if (!first) buffer += '\n';
          first = false;
          buffer.append(*written);
          held.mostBufferedBytes = std::max(held.mostBufferedBytes, buffer.size());
          if (buffer.size() >= kRewriteFlushBytes) {
            code = base::writeAllBytes(fd, buffer.data(), buffer.size());
            buffer.clear();
          }
        });
      } catch (...) {
        readFailure = std::current_exception();
        return EIO;
      }
      return code != 0 ? code : base::writeAllBytes(fd, buffer.data(), buffer.size());
    });
  } catch (const fs::filesystem_error&) {
    if (readFailure) std::rethrow_exception(readFailure);
    throw;
  }
}

}  // namespace

std::int64_t removeObservationsWithoutPosition(const fs::path& folder) {
  ObservationRemovalHeld held;
  return removeObservationsWithoutPosition(folder, held);
}

std::int64_t removeObservationsWithoutPosition(const fs::path& folder, ObservationRemovalHeld& held) {
  const auto imagesFile = folder / "images.txt";
  const auto pointsFile = folder / "points3D.txt";
  const auto images = findObservationsWithoutPosition(imagesFile);
  if (images.removed == 0) return 0;
  const auto points = findRemovedPoints(pointsFile, images);

  std::vector<std::string_view> list;
  std::string changed;
  bool headerReplaced = false;
  const auto header = [&](std::string_view line, std::string_view prefix, const std::string& text)
      -> std::optional<std::string_view> {
    if (headerReplaced || !line.starts_with(prefix)) return line;
    headerReplaced = true;
    changed = text;
    return changed;
  };

  const std::string pointsHeader = "# Number of points: " + std::to_string(points.pointCount) +
                                   ", mean track length: " +
                                   meanText(points.observationCount, points.pointCount);
  rewriteLines(pointsFile, held, [&](std::string_view line) -> std::optional<std::string_view> {
    splitFields(line, list);
    if (!isPointLine(list)) return header(line, "# Number of points:", pointsHeader);
    std::int64_t trackLength = 0;
    switch (followObservations(list, images, changed, trackLength)) {
      case PointChange::unchanged: return line;
      case PointChange::renumbered: return changed;
      case PointChange::removed: return std::nullopt;
    }
    return line;
  });

  headerReplaced = false;
  const std::string imagesHeader = "# Number of images: " + std::to_string(images.imageCount) +
                                   ", mean observations per image: " +
                                   meanText(points.observationCount, images.imageCount);
  std::optional<std::int64_t> imageId;
  bool expectImageLine = true;
  std::size_t number = 0;
  rewriteLines(imagesFile, held, [&](std::string_view line) -> std::optional<std::string_view> {
    const auto lineNumber = number++;
    splitFields(line, list);
    std::string_view written = line;
    if (expectImageLine) {
      if (!list.empty() && list.front().front() != '#') {
        imageId = integer(list.front());
        expectImageLine = false;
      }
    } else {
      expectImageLine = true;
      const auto found = imageId ? images.images.find(*imageId) : images.images.end();
      if (found != images.images.end() && found->second.line == lineNumber &&
          keepObservations(list, found->second, points.removedPoints, changed)) {
        written = changed;
      }
    }
    return header(written, "# Number of images:", imagesHeader);
  });
  return images.removed;
}

}  // namespace nimbrel::colmap
