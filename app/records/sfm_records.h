// The three structure-from-motion step records in the workspace's "SFM" folder (features,
// matching, and the SfM record with the export summary), and the rebuild of the staged COLMAP
// input from a features record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/records/colmap_pipeline_input.h"
#include "app/records/export_summary.h"
#include "app/records/sfm_settings.h"

namespace nimbrel::records {

// Every member takes part in equality, exportedAt included, so two runs with identical results
// still compare unequal. The six std::optional members are left out of the JSON when unset; with
// all of them set the object has 27 keys. A missing required key such as colmapWarnings makes the
// decode throw rather than fall back to the default here.
struct SFMFeatureMetadata {
  std::string exportedAt;
  std::optional<std::int64_t> featureConfigurationVersion;
  std::string extractionFingerprint;
  std::string backend;
  std::string workFolder;
  std::string databasePath;
  std::string mapperOutputRoot;
  std::string colmapLogPath;
  std::string originalInputPath;
  std::string imageFolder;
  std::optional<std::string> maskFolder;
  std::optional<std::string> rigConfigPath;
  std::int64_t imageCount = 0;
  bool useSequentialMatching = false;
  bool useSingleCamera = false;
  bool isSphericalVideo = false;
  std::int64_t virtualViewCount = 0;
  std::int64_t maskCount = 0;
  // Together with extractedFrameCount this picks flatInputKind when the staged input is rebuilt:
  // 120 and 300 give mixed, 120 and 0 give images, 0 and 300 give videoFrames. Zero or negative
  // counts count as absent.
  std::int64_t copiedImageCount = 0;
  std::int64_t extractedFrameCount = 0;
  std::int64_t sourceVideoCount = 0;
  std::string videoInputMode;
  std::optional<bool> maskInSfMEnabled;
  std::optional<bool> sphericalColmapMaxEnabled;
  std::optional<bool> highFeatureSensitivityEnabled;
  std::vector<std::string> preparedWarnings;
  std::vector<std::string> colmapWarnings;

  std::string fingerprintText() const;
  std::string fingerprint() const;
  // Needs the image folder, the database file and, when set, the rig configuration on disk.
  // mapperOutputRoot and colmapLogPath may point at nothing without making the result false.
  bool outputsExist() const;

  friend bool operator==(const SFMFeatureMetadata&, const SFMFeatureMetadata&) = default;
};

struct SFMMatchingMetadata {
  std::string exportedAt;
  // Also the value read from a record that has no such key.
  std::int64_t matchingConfigurationVersion = 1;
  // A whole copy of the features record, decoded as strictly as a standalone one: a key missing
  // inside it fails the matching record too.
  SFMFeatureMetadata features;
  std::string featureRestoreFingerprint;
  std::string databasePath;
  bool exhaustiveMatchingEnabled = false;
  // Reading accepts 4, 6 or 8; a stored 7, or no key at all, yields 4.
  std::int64_t sphericalSequentialMatchingOverlap = 4;
  friend bool operator==(const SFMMatchingMetadata&, const SFMMatchingMetadata&) = default;
};

struct SFMMetadata {
  std::string exportedAt;
  std::string extractionFingerprint;
  std::string backend;
  ExportSummary summary;

  std::string fingerprintText() const;
  std::string fingerprint() const;
  // Checks the summary's image folder, its sparse model files and, when set, its mask folder.
  bool outputsExist() const;

  friend bool operator==(const SFMMetadata&, const SFMMetadata&) = default;
};

nlohmann::json toJson(const SFMFeatureMetadata& metadata);
SFMFeatureMetadata sfmFeatureMetadataFromJson(const nlohmann::json& value);
nlohmann::json toJson(const SFMMatchingMetadata& metadata);
SFMMatchingMetadata sfmMatchingMetadataFromJson(const nlohmann::json& value);
nlohmann::json toJson(const SFMMetadata& metadata);
SFMMetadata sfmMetadataFromJson(const nlohmann::json& value);

// Write the record files into `folder` (the workspace's "SFM" folder).
void writeSFMFeatureMetadata(const SFMFeatureMetadata& metadata,
                             const std::filesystem::path& folder);
void writeSFMMatchingMetadata(const SFMMatchingMetadata& metadata,
                              const std::filesystem::path& folder);
void writeSFMMetadata(const SFMMetadata& metadata, const std::filesystem::path& folder);

SFMFeatureMetadata readSFMFeatureMetadata(const std::filesystem::path& folder);
SFMMatchingMetadata readSFMMatchingMetadata(const std::filesystem::path& folder);
SFMMetadata readSFMMetadata(const std::filesystem::path& folder);

// `exportedAt` is the current time.
SFMMetadata makeSFMMetadata(const ExportSummary& summary, const std::string& extractionFingerprint,
                            SfMBackend backend);

// The staged input the features were extracted from; the warnings are the staging (COLMAP)
// warnings, not the preparation warnings.
ColmapPipelineInput colmapPipelineInputFromFeatureMetadata(const SFMFeatureMetadata& metadata);

}  // namespace nimbrel::records
