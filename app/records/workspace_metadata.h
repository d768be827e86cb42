// The workspace record "nimbrelstudio-workspace.json" at the top of every workspace folder: the
// workspace's name, its chosen input and every option of the workspace window. Its presence is
// what makes a folder a workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel::records {

inline constexpr std::int64_t currentWorkspaceSchemaVersion = 19;

struct WorkspaceMetadata {
  std::int64_t schemaVersion = currentWorkspaceSchemaVersion;
  std::string updatedAt;
  std::string workspaceName;
  std::optional<std::string> inputPath;
  std::string sfmBackend;
  bool maskInSfM = true;
  bool maskPeopleIn360 = false;
  bool maskBottomIn360 = false;
  bool maskBackgroundInFlatInput = false;
  std::int64_t preparedSphericalResolutionLimit = 0;
  std::int64_t standardVideoFrameResolutionLimit = 2048;
  std::int64_t standardVideoFramesPerSecond = 4;
  bool yoloModeEnabled = false;
  std::int64_t yoloVideoDurationLimitSeconds = 0;
  std::int64_t sphericalPoseCount = 0;
  std::int64_t sphericalFramesPerSecond = 0;
  std::int64_t sharpnessCandidateCount = 25;
  std::int64_t splatTrainingSteps = 0;
  std::int64_t splatMaxSplats = 2000000;
  std::string orvaneImageResolutionLimit = "1920";
  std::string reconstructionMode = "local";
  bool useGlobalMapping = true;
  bool useExhaustiveMatching = false;
  bool useHighFeatureSensitivity = false;
  std::int64_t sphericalSequentialMatchingOverlap = 4;
  bool sphericalColmapMaxEnabled = false;
  friend bool operator==(const WorkspaceMetadata&, const WorkspaceMetadata&) = default;
};

nlohmann::json toJson(const WorkspaceMetadata& metadata);
// Older layouts read with the defaults of their missing keys. Throws RecordDecodeError.
WorkspaceMetadata workspaceMetadataFromJson(const nlohmann::json& value);

// Writes the record into the workspace folder. Unlike the step records, a failure to hide the
// file reaches the caller (after the file is complete).
void writeWorkspaceMetadata(const WorkspaceMetadata& metadata,
                            const std::filesystem::path& workspaceFolder);

WorkspaceMetadata readWorkspaceMetadata(const std::filesystem::path& workspaceFolder);

}  // namespace nimbrel::records
