// What a chosen input is, from the file system alone (folder or file, extensions, the marker of a
// prepared 360 folder) and, for videos, the 2:1 test; then, in `checkInputMedia`, whether its
// images and its video can be opened. Never fails: every problem becomes an unsupported or
// non-360 result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/records/workspace_enums.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::inputprep {

inline constexpr std::int64_t minimumImageFolderCount = 25;

// A raised `cancel` ends the reads of the files (a video's 360 test) at their next stretch, and the
// answer is then of no use.
records::InputAnalysis analyzeInput(const std::optional<std::filesystem::path>& url,
                                    const tasks::CancelToken& cancel = {});

// A folder holding spherical_manifest.json is a prepared 360 folder. Otherwise its direct,
// visible, non-folder children are counted; a folder holding any raw 360 camera file (.insv) is
// refused with the same text preparation fails with, naming the first such file in file-browser
// order.
records::InputAnalysis analyzeInputFolder(const std::filesystem::path& folder,
                                          const tasks::CancelToken& cancel = {});

std::string imageFolderTooSmallMessage(std::int64_t count);

// What the file system alone cannot tell, read from the files themselves: every image of a
// supported folder must have a header a reader can open, and a video chosen alone (or alone in
// its folder) must open. The first that fails turns the analysis unsupported with a message that
// names it and says what to do; otherwise the analysis comes back as it was. A folder's videos
// beside images are left to preparation, which goes on without one that fails and says so.
// Only regular files are read (a FIFO is named as a file that cannot be opened, never waited on),
// in stretches that look at `cancel`: a raised cancel ends the check with tasks::CancellationError.
records::InputAnalysis checkInputMedia(const std::filesystem::path& url, records::InputAnalysis analysis,
                                       const tasks::CancelToken& cancel = {});

struct CheckedInput {
  records::InputAnalysis analysis;
  // For an image folder whose images were all read: the image count of its resolution profile
  // (image_folder_caps.h), from the same reads of the headers.
  std::optional<std::int64_t> imageFolderMaximumImageCount;
};

// checkInputMedia, with an image folder's resolution profile.
CheckedInput checkInputMediaAndProfile(const std::filesystem::path& url, records::InputAnalysis analysis,
                                       const tasks::CancelToken& cancel = {});

}  // namespace nimbrel::inputprep
