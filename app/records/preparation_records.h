// The records input preparation hands to the rest of the system: one view direction, the
// settings of a 360 extraction, one prepared image, the 360 manifest (spherical_manifest.json)
// and the result of a preparation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/records/image_geometry.h"
#include "app/records/preparation_settings.h"

namespace nimbrel::records {

struct SphericalView {
  std::string label;  // e.g. yaw+045_pitch-060; also the view's sub-folder name
  std::int64_t yaw = 0;
  std::int64_t pitch = 0;
  friend bool operator==(const SphericalView&, const SphericalView&) = default;
};

struct SphericalExtractionSettings {
  std::int64_t framesPerSecond = 0;
  std::int64_t candidatesPerFrame = 0;
  std::int64_t viewSize = 0;
  std::int64_t selectedViewCount = 0;
  std::optional<std::int64_t> maximumSampleCount;
  double horizontalFOV = 90;
  double verticalFOV = 90;
  double jpegQuality = 0.9;
  double downwardMaskBottomFraction = 0;
  bool peopleMaskingEnabled = false;
  std::optional<double> maximumDurationSeconds;
  friend bool operator==(const SphericalExtractionSettings&,
                         const SphericalExtractionSettings&) = default;
};

// One prepared image. URLs are file URLs, held as absolute paths.
struct PreparedSampleRecord {
  std::int64_t sampleID = 0;
  std::filesystem::path imagePath;
  std::optional<std::filesystem::path> maskPath;
  ImageSize imageSize;
  std::optional<CameraIntrinsics> intrinsics;
  std::optional<std::int64_t> frameIndex;
  std::optional<double> frameTime;
  std::optional<std::string> viewLabel;
  std::optional<std::int64_t> yaw;
  std::optional<std::int64_t> pitch;
  bool isSpherical = false;
  friend bool operator==(const PreparedSampleRecord&, const PreparedSampleRecord&) = default;
};

struct SphericalVideoManifest {
  SphericalExtractionSettings settings;
  std::vector<SphericalView> views;
  std::vector<PreparedSampleRecord> records;

  // Distinct present view labels among the 360 records.
  std::int64_t virtualViewCount() const;
  // Records that carry a mask.
  std::int64_t maskCount() const;

  friend bool operator==(const SphericalVideoManifest&, const SphericalVideoManifest&) = default;
};

struct PreparedInput {
  std::filesystem::path originalInputPath;
  std::filesystem::path imageFolder;
  std::optional<std::filesystem::path> maskFolder;
  std::optional<SphericalVideoManifest> sphericalManifest;
  VideoInputMode videoInputMode = VideoInputMode::auto_;
  std::int64_t copiedImageCount = 0;
  std::int64_t extractedFrameCount = 0;
  std::int64_t sourceVideoCount = 0;
  std::vector<std::string> warnings;
  friend bool operator==(const PreparedInput&, const PreparedInput&) = default;
};

// JSON forms; the readers throw RecordDecodeError. URLs are written as file-URL texts
// ("file://" + percent-encoded path) and only such texts read back.
nlohmann::json toJson(const SphericalView& view);
SphericalView sphericalViewFromJson(const nlohmann::json& value);
nlohmann::json toJson(const SphericalExtractionSettings& settings);
SphericalExtractionSettings sphericalExtractionSettingsFromJson(const nlohmann::json& value);
nlohmann::json toJson(const PreparedSampleRecord& record);
PreparedSampleRecord preparedSampleRecordFromJson(const nlohmann::json& value);
nlohmann::json toJson(const SphericalVideoManifest& manifest);
SphericalVideoManifest sphericalVideoManifestFromJson(const nlohmann::json& value);

// The manifest file name at the top of a preparation output folder.
inline constexpr const char* sphericalManifestFileName = "spherical_manifest.json";

// What a manifest file may hold. Unlike the other records it grows with the input: about 800
// bytes per prepared sample, so 128 MB holds some 160,000 samples (hours of 360 video without a
// sample limit) while the parse stays well under a gigabyte.
inline constexpr std::uint64_t sphericalManifestByteLimit = std::uint64_t{128} << 20;

// Reads and decodes a manifest file (as readRecordFile reads records, up to
// sphericalManifestByteLimit); throws the file error or RecordDecodeError.
SphericalVideoManifest readSphericalVideoManifest(const std::filesystem::path& file);

}  // namespace nimbrel::records
