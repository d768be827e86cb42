// Temporary RAD files made so a large splat file of another kind can be viewed: where they live,
// how they are named, and their removal. They live in the user's own cache folder
// ($XDG_CACHE_HOME/NimbrelStudio/RADViewOptimizations, mode 0700), never in the shared temporary
// folder, and clean-up unlinks only this module's own regular files there, never following links.
#pragma once

#include <filesystem>
#include <string>

#include "app/rad-export/rad_export.h"

namespace nimbrel {

// The folder (not created): $XDG_CACHE_HOME, or ~/.cache when that is unset or relative, then
// "NimbrelStudio" and "RADViewOptimizations".
std::filesystem::path viewOptimizationsDirectory();

// The source itself when it is a RAD file (by extension, or by content when the extension names
// no kind), after reporting 1.0; else a new converted file in the folder. Throws the sniffing and
// folder errors, and any conversion error (tasks::CancellationError once `cancel` is raised)
// after removing the destination.
std::filesystem::path optimizeSplatFileForViewing(const std::filesystem::path& source,
                                                  const RADExportProgress& progress = {},
                                                  const tasks::CancelToken& cancel = {});

// folder / (stem + "-" + UUID + ".rad"), the folder created (mode 0700) or checked: a real
// folder, owned by this user, not a symbolic link. Throws std::filesystem::filesystem_error.
std::filesystem::path makeViewOptimizedPath(const std::filesystem::path& source);

// Unicode letters, marks and digits, "-" and "_" kept, every other scalar "-", leading and
// trailing "-" and "_" trimmed, "scene" when nothing is left; cut so the whole file name stays
// within 255 bytes.
std::string viewOptimizedStem(const std::string& text);

// True for a ".rad" file (any letter case) directly inside the folder.
bool isViewOptimizedFile(const std::filesystem::path& path);

// Unlinks the file when it is one of the folder's converted files (a regular file named stem,
// "-", UUID, ".rad"); anything else, and every error, is left alone.
void removeViewOptimizedFile(const std::filesystem::path& path);

// Unlinks every converted file in the folder, then the folder if it is empty. Nothing else is
// touched: no links are followed, no other names removed. Errors are ignored.
void removeViewOptimizationsDirectory();

}  // namespace nimbrel
