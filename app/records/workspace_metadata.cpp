/*
 * Translates the workspace record between its struct and JSON, and prepares the stored settings
 * for use. Reading keeps the settings as the record gives them; the adjustment for old defaults
 * and the clamping happen only in workspaceSettingsToApply, so a caller opening a workspace has to
 * go through it.
 */
#include "app/records/workspace_metadata.h"

#include <system_error>
#include <utility>

#include "app/records/record_files.h"
#include "app/records/record_json.h"
#include "app/records/workspace_root.h"

namespace nimbrel::records {

using nlohmann::json;

json toJson(const WorkspaceMetadata& m) {
  json out{{"schemaVersion", m.schemaVersion},
           {"updatedAt", m.updatedAt},
           {"workspaceName", m.workspaceName}};
  if (m.inputPath) out["inputPath"] = *m.inputPath;
  // Adds the settings to the same object, so their keys sit beside the name and not in a nested
  // one.
  writeWorkspaceSettings(m.settings, out);
  return out;
}

WorkspaceMetadata workspaceMetadataFromJson(const json& value) {
  JsonObjectReader r(value, "WorkspaceMetadata");
  WorkspaceMetadata m;
  m.schemaVersion = r.requiredInt("schemaVersion");
  m.updatedAt = r.requiredString("updatedAt");
  m.workspaceName = displayableWorkspaceName(r.requiredString("workspaceName"));
  m.inputPath = r.optionalString("inputPath");
  m.settings = readWorkspaceSettings(r);
  return m;
}

WorkspaceSettings workspaceSettingsToApply(const WorkspaceMetadata& metadata) {
  WorkspaceSettings settings = metadata.settings;
  // Schema 5 with 15000 steps takes the current default, while schema 6 with 15000 keeps it as a
  // choice. Clamping comes last, so it covers the replaced value too.
  if (metadata.schemaVersion <= 5 && settings.splatTrainingSteps == 15000) {
    settings.splatTrainingSteps = WorkspaceSettings{}.splatTrainingSteps;
  }
  return clampedWorkspaceSettings(std::move(settings));
}

void writeWorkspaceMetadata(const WorkspaceMetadata& metadata,
                            const std::filesystem::path& workspaceFolder) {
  std::filesystem::path file = workspaceFolder / workspaceMetadataFileName;
  // The returned code reports only the hiding of the file, so the record is already written when
  // this throws.
  if (std::error_code hidden = writeRecordFile(toJson(metadata), workspaceFolder,
                                               workspaceMetadataFileName)) {
    throw std::filesystem::filesystem_error("cannot hide workspace record", file, hidden);
  }
}

WorkspaceMetadata readWorkspaceMetadata(const std::filesystem::path& workspaceFolder) {
  return workspaceMetadataFromJson(readRecordFile(workspaceFolder / workspaceMetadataFileName));
}

}  // namespace nimbrel::records
