// The record every successful run leaves in its run folder, and the scan that finds the newest
// earlier run still fitting the current settings and SfM result, so it need not be trained again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/records/sfm_records.h"
#include "app/trainer-runner/run_records.h"

namespace nimbrel::trainer {

inline constexpr const char* splatMetadataFileName = "nimbrelstudio-splat.json";

struct SplatMetadata {
  std::string exportedAt;
  std::int64_t trainingSteps = 0;
  std::int64_t maxSplats = 2000000;
  std::int64_t maxImageResolution = 1920;
  bool alignToFirstImage = false;
  std::string sfmExportedAt;
  std::string sfmFingerprint;
  SplatConversionSummary summary;
  friend bool operator==(const SplatMetadata&, const SplatMetadata&) = default;
};

nlohmann::json splatMetadataToJson(const SplatMetadata& metadata);
// Missing or null optional keys take their defaults; anything else wrong throws
// records::RecordDecodeError.
SplatMetadata splatMetadataFromJson(const nlohmann::json& value);

// Writes the record into `runFolder`, whole and atomically. A final loss that is not a number is
// written as 0 with a warning saying so, so the record always reads back.
void writeSplatMetadata(const SplatMetadata& metadata, const std::filesystem::path& runFolder);

// The newest matching run in the workspace's "splats" folder, or none. Never throws.
std::optional<SplatMetadata> findLatestSplatRun(const std::filesystem::path& workspaceFolder,
                                                const records::SFMMetadata& sfm,
                                                std::int64_t trainingSteps, std::int64_t maxSplats,
                                                std::int64_t maxImageResolution,
                                                bool alignToFirstImage);

}  // namespace nimbrel::trainer
