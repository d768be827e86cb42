/*
 * Turns a rig configuration and the image files on disk into a list of image pairs, one pair per
 * line. writeRigMatchPairs gets labels and viewing directions from rigViews, collects the frame
 * names found in the view folders and lets rigMatchPairs pair them by name alone. It then drops
 * pairs with a missing file before it writes.
 */
#include "app/colmap/rig_match_pairs.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/base/file_system.h"
#include "app/records/record_json.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

// A view counts as looking "at most 90 degrees away" with a little slack for rounding.
constexpr double perpendicularSlack = 1e-9;

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

std::vector<RigView> rigViews(const ColmapRigConfig& rig) {
  std::vector<RigView> views;
  for (const auto& camera : rig.cameras) {
    auto label = camera.imagePrefix;
    // The slash goes because rigMatchPairs puts its own between label and frame name.
    if (!label.empty() && label.back() == '/') label.pop_back();
    // The camera's +z axis in rig coordinates: the third row of the cam-from-rig rotation.
    const auto [w, x, y, z] = camera.camFromRigRotation.value_or(std::array<double, 4>{1, 0, 0, 0});
    // The identity gives (0, 0, 1) and a half turn about y, (0, 0, 1, 0), gives (0, 0, -1):
    // opposite views with a dot product of -1.
    views.push_back({label, {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}});
  }
  return views;
}

// Two views looking the same way, three frames and an overlap of 1 give 3 pairs within frames and
// 2 * 4 across them, 11 in all; opposite views give 3 + 2 * 2 = 7. An overlap of 0 leaves only the
// pairs within frames.
std::vector<std::pair<std::string, std::string>> rigMatchPairs(
    const std::vector<RigView>& views, const std::vector<std::string>& frameNames,
    std::int64_t overlap) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto name = [&](std::size_t view, std::size_t frame) {
    return views[view].label + "/" + frameNames[frame];
  };
  for (std::size_t frame = 0; frame < frameNames.size(); ++frame) {
    for (std::size_t a = 0; a < views.size(); ++a) {
      for (std::size_t b = a + 1; b < views.size(); ++b) pairs.emplace_back(name(a, frame), name(b, frame));
    }
    for (std::int64_t step = 1; step <= overlap; ++step) {
      const auto later = frame + static_cast<std::size_t>(step);
      if (later >= frameNames.size()) break;
      for (std::size_t a = 0; a < views.size(); ++a) {
        for (std::size_t b = 0; b < views.size(); ++b) {
          // A right angle may come out as a tiny negative number, which the slack still accepts.
          if (a == b || dot(views[a].direction, views[b].direction) >= -perpendicularSlack) {
            pairs.emplace_back(name(a, frame), name(b, later));
          }
        }
      }
    }
  }
  return pairs;
}

void writeRigMatchPairs(const fs::path& imageFolder, const fs::path& rigConfigFile,
                        std::int64_t overlap, const fs::path& pairsFile) {
  const auto rigs = rigConfigsFromJson(records::readRecordFile(rigConfigFile));
  std::vector<RigView> views;
  for (const auto& rig : rigs) {
    const auto more = rigViews(rig);
    views.insert(views.end(), more.begin(), more.end());
  }
  // The set sorts names as text, and the overlap counts positions in that order, so "10.jpg" would
  // come before "9.jpg".
  std::set<std::string> frameNames;
  std::map<std::string, std::set<std::string>> present;
  for (const auto& view : views) {
    std::error_code error;
    // With the error code, a view folder that can't be opened adds no frames instead of throwing.
    for (const auto& entry : fs::directory_iterator(imageFolder / view.label, error)) {
      const auto file = entry.path().filename().string();
      if (file.empty() || file.front() == '.' || !fs::is_regular_file(entry.symlink_status())) continue;
      frameNames.insert(file);
      present[view.label].insert(file);
    }
  }
  const std::vector<std::string> frames(frameNames.begin(), frameNames.end());
  std::string text;
  for (const auto& [first, second] : rigMatchPairs(views, frames, overlap)) {
    const auto exists = [&](const std::string& image) {
      const auto slash = image.rfind('/');
      return present[image.substr(0, slash)].count(image.substr(slash + 1)) > 0;
    };
    // A frame found in one view is paired for all of them, so both files are looked up here.
    if (exists(first) && exists(second)) text += first + " " + second + "\n";
  }
  base::writeFileAtomically(pairsFile, text);
}

}  // namespace nimbrel::colmap
