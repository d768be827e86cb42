/*
 * Rebuilds a prepared input under a work folder: files are linked or copied first, then the
 * returned record's folder and manifest paths are rewritten to match. stageSfMInput drives both
 * steps, running stageFolderContents for the images, again for masks when there are any, and then
 * stagedSampleRecord on each manifest record. The caller's input is left as it was, and its
 * folders stay the base from which relative paths are worked out.
 */
#include "app/input-prep/sfm_image_staging.h"

#include "app/base/file_system.h"
#include "app/records/file_paths.h"
#include "app/records/image_geometry.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

void stageFolderContents(const fs::path& source, const fs::path& destination,
                         const tasks::CancelToken& cancel) {
  // Made before the source is opened, so a source that cannot be read still leaves an empty folder
  // at the destination.
  fs::create_directories(destination);
  std::string root = records::standardizedPath(source).string();
  // The slash lets substr below cut the separator too: "/a/img/" taken off "/a/img/v/f.jpg" leaves
  // "v/f.jpg". Were "/v/f.jpg" left, `destination / relative` would count as absolute and drop the
  // destination.
  if (root.empty() || root.back() != '/') root += '/';
  std::error_code error;
  fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, error);
  if (error) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return;
    std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      // Skipping the entry alone would not keep the walk out of a hidden folder; this stops the
      // descent into it.
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status describes the link itself, not its target, so a link to a regular file fails
    // here. Folders fail as well, but the walk still enters them.
    if (!fs::is_regular_file(it->symlink_status())) continue;
    cancel.throwIfCancelled();
    std::string item = records::standardizedPath(it->path()).string();
    std::string relative =
        item.rfind(root, 0) == 0 ? item.substr(root.size()) : it->path().filename().string();
    base::linkOrCopyItem(it->path(), destination / relative);
  }
}

records::PreparedSampleRecord stagedSampleRecord(const records::PreparedSampleRecord& sample,
                                                 const fs::path& sourceImageFolder,
                                                 const fs::path& stagedImageFolder,
                                                 const std::optional<fs::path>& sourceMaskFolder,
                                                 const std::optional<fs::path>& stagedMaskFolder) {
  records::PreparedSampleRecord out = sample;
  out.imagePath = stagedImageFolder / records::relativePathForFile(sample.imagePath, sourceImageFolder);
  // Cleared first, so a record never keeps a path into the old mask folder when either mask folder
  // is absent.
  out.maskPath.reset();
  if (sample.maskPath && sourceMaskFolder && stagedMaskFolder) {
    out.maskPath = *stagedMaskFolder / records::relativePathForFile(*sample.maskPath, *sourceMaskFolder);
  }
  return out;
}

records::PreparedInput stageSfMInput(const records::PreparedInput& prepared,
                                     const fs::path& workFolder, const tasks::CancelToken& cancel) {
  records::PreparedInput staged = prepared;
  staged.imageFolder = workFolder / "images";
  stageFolderContents(prepared.imageFolder, staged.imageFolder, cancel);
  staged.maskFolder.reset();
  if (prepared.maskFolder) {
    staged.maskFolder = workFolder / "masks";
    stageFolderContents(*prepared.maskFolder, *staged.maskFolder, cancel);
  }
  if (staged.sphericalManifest) {
    for (records::PreparedSampleRecord& sample : staged.sphericalManifest->records) {
      // The bases come from `prepared`, because the folders in `staged` already name the new
      // place.
      sample = stagedSampleRecord(sample, prepared.imageFolder, staged.imageFolder,
                                  prepared.maskFolder, staged.maskFolder);
    }
  }
  return staged;
}

}  // namespace nimbrel::inputprep
