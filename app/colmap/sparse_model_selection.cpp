/*
 * Gathers the folders that hold all three model files, reads the counts of each and takes the
 * minimum under a comparison that puts larger counts first. Completeness is judged by file names
 * alone. A file too short for its count is therefore noticed only when the counts are read, and
 * then the whole selection throws instead of passing over that folder.
 */
#include "app/colmap/sparse_model_selection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/base/file_system.h"
#include "app/base/natural_order.h"
#include "app/colmap/colmap_sfm_error.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

bool isHidden(const fs::path& path) {
  const auto name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

// The visible subfolders in natural name order; throws the listing error.
std::vector<fs::path> visibleSubfolders(const fs::path& folder) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (isHidden(entry.path())) continue;
    // The error code form skips an entry whose type cannot be read, while a failure of the listing
    // itself still throws.
    std::error_code error;
    if (entry.is_directory(error) && !error) folders.push_back(entry.path());
  }
  // A directory listing comes in no fixed order, so sorting is what makes the last tie-break
  // repeatable.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return base::naturalNameLess(a.filename().string(), b.filename().string());
  });
  return folders;
}

}  // namespace

bool hasBinarySparseModel(const fs::path& folder) {
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
    if (!base::existsWithoutFollowingLinks(folder / name)) return false;
  }
  return true;
}

bool containsBinarySparseModel(const fs::path& outputFolder) {
  if (hasBinarySparseModel(outputFolder)) return true;
  // A listing failure means false here, whereas selectBestSparseModel lets the same error out.
  try {
    for (const auto& folder : visibleSubfolders(outputFolder)) {
      if (hasBinarySparseModel(folder)) return true;
    }
  } catch (const fs::filesystem_error&) {
  }
  return false;
}

std::uint64_t readBinaryModelCount(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // errno may be zero after a failed stream open; EIO then keeps the exception from carrying a
    // success code.
    throw fs::filesystem_error("Could not read the model file", file,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  std::array<unsigned char, 8> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (in.gcount() < static_cast<std::streamsize>(bytes.size())) {
    // A file that merely ends early sets eof and fail but not bad, which separates a short model
    // from a read error.
    if (in.bad()) {
      throw fs::filesystem_error("Could not read the model file", file,
                                 std::make_error_code(std::errc::io_error));
    }
    throw ColmapSfMError::noSparseModel();
  }
  std::uint64_t count = 0;
  // Lowest byte first: 2C 01 followed by zeros is 44 + 256 = 300. Widening comes before the shift,
  // which reaches 56 bits.
  for (std::size_t i = 0; i < bytes.size(); ++i) count |= std::uint64_t{bytes[i]} << (8 * i);
  return count;
}

ColmapBinarySparseStats readBinarySparseStats(const fs::path& folder) {
  ColmapBinarySparseStats stats;
  stats.cameraCount = readBinaryModelCount(folder / "cameras.bin");
  stats.imageCount = readBinaryModelCount(folder / "images.bin");
  stats.pointCount = readBinaryModelCount(folder / "points3D.bin");
  return stats;
}

fs::path selectBestSparseModel(const fs::path& outputFolder) {
  std::vector<fs::path> candidates;
  if (hasBinarySparseModel(outputFolder)) candidates.push_back(outputFolder);
  for (const auto& folder : visibleSubfolders(outputFolder)) {
    if (hasBinarySparseModel(folder)) candidates.push_back(folder);
  }
  std::vector<ColmapScoredModel> scored;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    scored.push_back({candidates[i], static_cast<std::int64_t>(i), readBinarySparseStats(candidates[i])});
  }
  if (scored.empty()) throw ColmapSfMError::noSparseModel();
  // "Less" means better here: with 340 images each, 600 points go before 500. The distinct
  // selectionOrder leaves no ties.
  const auto best = std::min_element(
      scored.begin(), scored.end(), [](const ColmapScoredModel& a, const ColmapScoredModel& b) {
        if (a.stats.imageCount != b.stats.imageCount) return a.stats.imageCount > b.stats.imageCount;
        if (a.stats.pointCount != b.stats.pointCount) return a.stats.pointCount > b.stats.pointCount;
        if (a.stats.cameraCount != b.stats.cameraCount) {
          return a.stats.cameraCount > b.stats.cameraCount;
        }
        return a.selectionOrder < b.selectionOrder;
      });
  return best->folder;
}

void recreateDirectory(const fs::path& folder) {
  // Removal has to come first because create_directories keeps the contents of a folder that
  // already exists.
  if (base::existsWithoutFollowingLinks(folder)) fs::remove_all(folder);
  fs::create_directories(folder);
}

}  // namespace nimbrel::colmap
