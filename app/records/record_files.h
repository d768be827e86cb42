// Where each workspace record lives and how every record file is written: encoded (pretty,
// sorted keys, "/" escaped), written whole and atomically, then marked hidden.
#pragma once

#include <filesystem>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel::records {

inline constexpr const char* workspaceMetadataFileName = "nimbrelstudio-workspace.json";
inline constexpr const char* extractionMetadataFileName = "nimbrelstudio-extraction.json";
inline constexpr const char* sfmFeatureMetadataFileName = "nimbrelstudio-sfm-features.json";
inline constexpr const char* sfmMatchingMetadataFileName = "nimbrelstudio-sfm-matching.json";
inline constexpr const char* sfmMetadataFileName = "nimbrelstudio-sfm.json";
inline constexpr const char* cloudUploadMetadataFileName = "nimbrelstudio-cloud-upload.json";

// Folders of a workspace that hold records.
inline constexpr const char* extractedFolderName = "Extracted";
inline constexpr const char* sfmFolderName = "SFM";
inline constexpr const char* cloudUploadFolderName = "CloudUpload";

// Hides a record file from file browsers. Names beginning with "nimbrelstudio-" carry no
// hidden meaning on Linux and renaming the file would break every reader, so this is a no-op
// that always succeeds; it stays a separate step so the writers keep their order.
std::error_code markFileHidden(const std::filesystem::path& file);

// Encodes `record` and writes it to folder/fileName atomically. Encoding and write failures
// throw (RecordEncodeError, std::filesystem::filesystem_error) and leave an older file whole.
// Returns the result of marking the file hidden, which callers either pass on or ignore.
[[nodiscard]] std::error_code writeRecordFile(const nlohmann::json& record,
                                              const std::filesystem::path& folder,
                                              const char* fileName);

}  // namespace nimbrel::records
