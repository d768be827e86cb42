// Presence checks on what the records name (the member `outputsExist` checks live with them in
// record_outputs.cpp) and the file counting the extraction record uses.
#pragma once

#include <cstdint>
#include <filesystem>

namespace nimbrel::records {

// cameras/images/points3D all in ".txt" form (looked at first) or all in ".bin" form.
bool sparseModelFilesExist(const std::filesystem::path& folder);

// Regular files anywhere below `folder`, skipping hidden entries (names beginning with ".")
// and everything inside hidden folders; entries that cannot be visited are passed over. A
// folder that cannot be listed gives 0.
std::int64_t countRegularFiles(const std::filesystem::path& folder);

}  // namespace nimbrel::records
