/*
 * Tells whether the files and folders named by a record are still on disk, and counts the files
 * below a folder. Each outputsExist goes through its record's paths and stops at the first one
 * absent; an optional path matters only when it is set. The two small helpers use the error_code
 * forms, so a path that cannot be examined counts as absent instead of throwing.
 */
#include "app/records/record_outputs.h"

#include "app/records/extraction_records.h"
#include "app/records/sfm_records.h"

namespace nimbrel::records {

namespace fs = std::filesystem;

namespace {

bool folderExists(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool itemExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

bool sparseModelFilesExist(const fs::path& folder) {
  // One form must be complete by itself: cameras.txt beside images.bin and points3D.bin gives
  // false.
  auto all = [&](const char* extension) {
    for (const char* stem : {"cameras", "images", "points3D"}) {
      if (!itemExists(folder / (std::string(stem) + extension))) return false;
    }
    return true;
  };
  return all(".txt") || all(".bin");
}

std::int64_t countRegularFiles(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return 0;
  std::int64_t count = 0;
  // Advanced by hand because increment(error) reports a failure through the code, where ++ in a
  // range loop would throw.
  for (fs::recursive_directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (!name.empty() && name.front() == '.') {
      // Must run before increment, which would otherwise step into the hidden folder.
      if (entry.is_directory(error)) it.disable_recursion_pending();
    } else {
      std::error_code typeError;
      // Symbolic links are not regular files themselves, as the file system reports them.
      if (entry.is_regular_file(typeError) && !entry.is_symlink(typeError)) ++count;
    }
    it.increment(error);
    if (error) break;
  }
  return count;
}

bool ExtractionMetadata::outputsExist() const {
  if (!folderExists(imageFolder)) return false;
  if (maskFolder && !folderExists(*maskFolder)) return false;
  if (sphericalManifestPath && !itemExists(*sphericalManifestPath)) return false;
  return true;
}

bool SFMFeatureMetadata::outputsExist() const {
  if (!folderExists(workFolder)) return false;
  if (!itemExists(databasePath)) return false;
  if (!folderExists(imageFolder)) return false;
  if (maskFolder && !folderExists(*maskFolder)) return false;
  if (rigConfigPath && !itemExists(*rigConfigPath)) return false;
  return true;
}

bool SFMMetadata::outputsExist() const {
  if (!folderExists(summary.imageFolder)) return false;
  if (!sparseModelFilesExist(summary.sparseFolder)) return false;
  if (summary.maskFolder && !folderExists(*summary.maskFolder)) return false;
  return true;
}

}  // namespace nimbrel::records
