#include "app/records/workspace_metadata.h"

#include <system_error>

#include "app/records/record_files.h"
#include "app/records/record_json.h"
#include "app/records/setting_normalisation.h"

namespace nimbrel::records {

using nlohmann::json;

json toJson(const WorkspaceMetadata& m) {
  json out{{"schemaVersion", m.schemaVersion},
           {"updatedAt", m.updatedAt},
           {"workspaceName", m.workspaceName},
           {"sfmBackend", m.sfmBackend},
           {"maskInSfM", m.maskInSfM},
           {"maskPeopleIn360", m.maskPeopleIn360},
           {"maskBottomIn360", m.maskBottomIn360},
           {"maskBackgroundInFlatInput", m.maskBackgroundInFlatInput},
           {"preparedSphericalResolutionLimit", m.preparedSphericalResolutionLimit},
           {"standardVideoFrameResolutionLimit", m.standardVideoFrameResolutionLimit},
           {"standardVideoFramesPerSecond", m.standardVideoFramesPerSecond},
           {"yoloModeEnabled", m.yoloModeEnabled},
           {"yoloVideoDurationLimitSeconds", m.yoloVideoDurationLimitSeconds},
           {"sphericalPoseCount", m.sphericalPoseCount},
           {"sphericalFramesPerSecond", m.sphericalFramesPerSecond},
           {"sharpnessCandidateCount", m.sharpnessCandidateCount},
           {"splatTrainingSteps", m.splatTrainingSteps},
           {"splatMaxSplats", m.splatMaxSplats},
           {"orvaneImageResolutionLimit", m.orvaneImageResolutionLimit},
           {"reconstructionMode", m.reconstructionMode},
           {"useGlobalMapping", m.useGlobalMapping},
           {"useExhaustiveMatching", m.useExhaustiveMatching},
           {"useHighFeatureSensitivity", m.useHighFeatureSensitivity},
           {"sphericalSequentialMatchingOverlap", m.sphericalSequentialMatchingOverlap},
           {"sphericalColmapMaxEnabled", m.sphericalColmapMaxEnabled}};
  if (m.inputPath) out["inputPath"] = *m.inputPath;
  return out;
}

WorkspaceMetadata workspaceMetadataFromJson(const json& value) {
  JsonObjectReader r(value, "WorkspaceMetadata");
  WorkspaceMetadata m;
  m.schemaVersion = r.requiredInt("schemaVersion");
  m.updatedAt = r.requiredString("updatedAt");
  m.workspaceName = r.requiredString("workspaceName");
  m.inputPath = r.optionalString("inputPath");
  m.sfmBackend = r.requiredString("sfmBackend");
  m.maskInSfM = r.optionalBool("maskInSfM").value_or(true);
  m.maskPeopleIn360 = r.requiredBool("maskPeopleIn360");
  m.maskBottomIn360 = r.requiredBool("maskBottomIn360");
  m.maskBackgroundInFlatInput = r.optionalBool("maskBackgroundInFlatInput").value_or(false);
  m.preparedSphericalResolutionLimit = r.requiredInt("preparedSphericalResolutionLimit");
  m.standardVideoFrameResolutionLimit =
      r.optionalInt("standardVideoFrameResolutionLimit").value_or(2048);
  m.standardVideoFramesPerSecond = readStandardVideoFramesPerSecond(r);
  m.yoloModeEnabled = r.optionalBool("yoloModeEnabled").value_or(false);
  m.yoloVideoDurationLimitSeconds = readYoloVideoDurationLimitSeconds(r);
  m.sphericalPoseCount = r.requiredInt("sphericalPoseCount");
  m.sphericalFramesPerSecond = r.requiredInt("sphericalFramesPerSecond");
  m.sharpnessCandidateCount = readSharpnessCandidateCount(r);
  m.splatTrainingSteps = r.requiredInt("splatTrainingSteps");
  m.splatMaxSplats = r.optionalInt("splatMaxSplats").value_or(2000000);
  m.orvaneImageResolutionLimit = r.optionalString("orvaneImageResolutionLimit").value_or("1920");
  m.reconstructionMode = r.optionalString("reconstructionMode").value_or("local");
  m.useGlobalMapping = r.optionalBool("useGlobalMapping").value_or(true);
  m.useExhaustiveMatching = r.optionalBool("useExhaustiveMatching").value_or(false);
  m.useHighFeatureSensitivity = r.optionalBool("useHighFeatureSensitivity").value_or(false);
  m.sphericalSequentialMatchingOverlap = readSphericalSequentialMatchingOverlap(r);
  m.sphericalColmapMaxEnabled = r.optionalBool("sphericalColmapMaxEnabled").value_or(false);
  return m;
}

void writeWorkspaceMetadata(const WorkspaceMetadata& metadata,
                            const std::filesystem::path& workspaceFolder) {
  std::filesystem::path file = workspaceFolder / workspaceMetadataFileName;
  if (std::error_code hidden = writeRecordFile(toJson(metadata), workspaceFolder,
                                               workspaceMetadataFileName)) {
    throw std::filesystem::filesystem_error("cannot hide workspace record", file, hidden);
  }
}

WorkspaceMetadata readWorkspaceMetadata(const std::filesystem::path& workspaceFolder) {
  return workspaceMetadataFromJson(readRecordFile(workspaceFolder / workspaceMetadataFileName));
}

}  // namespace nimbrel::records
