// Builds the extraction record from a finished preparation.
#pragma once

#include <filesystem>

#include "app/records/extraction_records.h"

namespace nimbrel::records {

// `preparedFolder` is the folder preparation wrote into (the workspace's "Extracted" folder);
// `inputKind` and `containsSphericalVideo` are the analysis as it stood when preparation
// started. Never fails: a mask folder that cannot be listed counts 0 masks.
ExtractionMetadata makeExtractionMetadata(const PreparedInput& preparedInput, InputKind inputKind,
                                          bool containsSphericalVideo,
                                          const ExtractionSettingsSnapshot& settings,
                                          const std::filesystem::path& preparedFolder);

}  // namespace nimbrel::records
