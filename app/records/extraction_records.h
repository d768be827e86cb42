// The records of the image-preparation step: the settings snapshot, the extraction record
// ("nimbrelstudio-extraction.json" in "Extracted") with its rebuild into a prepared input, and
// the cloud-upload record the app only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/records/preparation_records.h"
#include "app/records/workspace_enums.h"

namespace nimbrel::records {

// What a preparation ran with, made from the workspace settings and the input (the model's
// `currentExtractionSettings`). Its defaults are an empty snapshot's, not a new workspace's
// (those are `WorkspaceSettings`'): a key an older record lacks reads as what that record meant.
struct ExtractionSettingsSnapshot {
  std::string inputPath;
  InputKind inputKind = InputKind::none;
  bool containsSphericalVideo = false;
  bool superUserModeEnabled = false;
  std::int64_t superUserVideoDurationLimitSeconds = 0;
  bool maskPeopleIn360 = false;
  bool maskBottomIn360 = false;
  bool maskBackgroundInFlatInput = false;
  std::int64_t sphericalSize = 0;
  std::int64_t sphericalPoseCount = 0;
  std::int64_t sphericalFramesPerSecond = 0;
  std::int64_t sharpnessCandidateCount = 25;
  std::int64_t standardVideoFramesPerSecond = 4;
  std::string videoInputMode;
  std::optional<std::int64_t> sfmSampleLimit;
  std::optional<double> maximumVideoDurationSeconds;
  std::optional<double> standardVideoMaximumDurationSeconds;
  std::optional<double> sphericalVideoMaximumDurationSeconds;
  std::optional<std::int64_t> imageFolderMaxImageCount;
  std::optional<std::int64_t> standardVideoFrameMaxDimension;

  // 360 input, or a folder prepared earlier from 360 input.
  bool isSpherical() const {
    return containsSphericalVideo || inputKind == InputKind::preparedSphericalFolder;
  }
  // The "|"-joined parts the fingerprint hashes, and the fingerprint itself.
  std::string fingerprintText() const;
  std::string fingerprint() const;

  friend bool operator==(const ExtractionSettingsSnapshot&,
                         const ExtractionSettingsSnapshot&) = default;
};

struct ExtractionMetadata {
  std::string exportedAt;
  std::string inputPath;
  InputKind inputKind = InputKind::none;
  bool containsSphericalVideo = false;
  ExtractionSettingsSnapshot settings;
  std::string settingsFingerprint;
  std::string imageFolder;
  std::optional<std::string> maskFolder;
  std::optional<std::string> sphericalManifestPath;
  std::string videoInputMode;
  std::int64_t copiedImageCount = 0;
  std::int64_t extractedFrameCount = 0;
  std::int64_t sourceVideoCount = 0;
  bool isSphericalVideo = false;
  std::int64_t virtualViewCount = 0;
  std::int64_t maskCount = 0;
  std::vector<std::string> warnings;

  // Every folder and file the record names still exists.
  bool outputsExist() const;

  friend bool operator==(const ExtractionMetadata&, const ExtractionMetadata&) = default;
};

struct CloudUploadMetadata {
  std::string exportedAt;
  std::string extractionFingerprint;
  std::string imageFolder;
  std::string zipFile;
  std::int64_t imageCount = 0;
  std::int64_t byteSize = 0;
  friend bool operator==(const CloudUploadMetadata&, const CloudUploadMetadata&) = default;
};

nlohmann::json toJson(const ExtractionSettingsSnapshot& snapshot);
ExtractionSettingsSnapshot extractionSettingsSnapshotFromJson(const nlohmann::json& value);
nlohmann::json toJson(const ExtractionMetadata& metadata);
ExtractionMetadata extractionMetadataFromJson(const nlohmann::json& value);
nlohmann::json toJson(const CloudUploadMetadata& metadata);
CloudUploadMetadata cloudUploadMetadataFromJson(const nlohmann::json& value);

// Writes "nimbrelstudio-extraction.json" into `folder` (the workspace's "Extracted" folder).
void writeExtractionMetadata(const ExtractionMetadata& metadata,
                             const std::filesystem::path& folder);

// Read the record file from its folder; throw the file error or RecordDecodeError.
ExtractionMetadata readExtractionMetadata(const std::filesystem::path& folder);
CloudUploadMetadata readCloudUploadMetadata(const std::filesystem::path& folder);

// The prepared input an extraction record describes; reads the 360 manifest it names and
// throws that file's error or RecordDecodeError.
PreparedInput preparedInputFromExtractionMetadata(const ExtractionMetadata& metadata);

}  // namespace nimbrel::records
