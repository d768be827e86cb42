// The workspace record "nimbrelstudio-workspace.json" at the top of every workspace folder: the
// workspace's name, its chosen input and every option of the workspace window. Its presence is
// what makes a folder a workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/records/workspace_settings.h"

namespace nimbrel::records {

inline constexpr std::int64_t currentWorkspaceSchemaVersion = 19;

struct WorkspaceMetadata {
  std::int64_t schemaVersion = currentWorkspaceSchemaVersion;
  std::string updatedAt;
  std::string workspaceName;
  std::optional<std::string> inputPath;
  WorkspaceSettings settings;
  friend bool operator==(const WorkspaceMetadata&, const WorkspaceMetadata&) = default;
};

nlohmann::json toJson(const WorkspaceMetadata& metadata);
// Older layouts read with the defaults of their missing keys. Throws RecordDecodeError.
WorkspaceMetadata workspaceMetadataFromJson(const nlohmann::json& value);

// The settings a workspace opens with: the record's, clamped, after the changes of defaults
// older layouts need (records up to schema 5 stored the old default of 15000 training steps,
// which now reads as the new default).
WorkspaceSettings workspaceSettingsToApply(const WorkspaceMetadata& metadata);

// Writes the record into the workspace folder. Unlike the step records, a failure to hide the
// file reaches the caller (after the file is complete).
void writeWorkspaceMetadata(const WorkspaceMetadata& metadata,
                            const std::filesystem::path& workspaceFolder);

WorkspaceMetadata readWorkspaceMetadata(const std::filesystem::path& workspaceFolder);

}  // namespace nimbrel::records
