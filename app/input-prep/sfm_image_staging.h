// Placing a prepared input's images (and masks) in the "images" and "masks" folders that the
// COLMAP command lines name, by hard link with a copy as fallback.
#pragma once

#include <filesystem>
#include <optional>

#include "app/records/preparation_records.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::inputprep {

// The prepared input staged into workFolder/images (and workFolder/masks when it has masks),
// its manifest records moved along; everything else unchanged. Throws the file system's errors;
// files staged before a failure stay. Both look at `cancel` before each file (a copy where no
// link can be made) and end with tasks::CancellationError once it is raised.
records::PreparedInput stageSfMInput(const records::PreparedInput& prepared,
                                     const std::filesystem::path& workFolder,
                                     const tasks::CancelToken& cancel = {});

// Every visible regular file below `source` placed at its relative path below `destination`
// (symbolic links are not staged, hidden entries are skipped). A source that cannot be read
// gives no files and no error; an existing destination file is kept.
void stageFolderContents(const std::filesystem::path& source,
                         const std::filesystem::path& destination,
                         const tasks::CancelToken& cancel = {});

records::PreparedSampleRecord stagedSampleRecord(
    const records::PreparedSampleRecord& sample, const std::filesystem::path& sourceImageFolder,
    const std::filesystem::path& stagedImageFolder,
    const std::optional<std::filesystem::path>& sourceMaskFolder,
    const std::optional<std::filesystem::path>& stagedMaskFolder);

}  // namespace nimbrel::inputprep
