// Writing spherical_manifest.json at the top of a preparation output folder.
#pragma once

#include <filesystem>

#include "app/records/preparation_records.h"

namespace nimbrel::inputprep {

// Pretty-printed with sorted keys, written whole and atomically over an older file; not hidden.
// Returns the file's path. Throws std::filesystem::filesystem_error or records::RecordEncodeError.
std::filesystem::path writeSphericalManifest(const records::SphericalVideoManifest& manifest,
                                             const std::filesystem::path& outputFolder);

}  // namespace nimbrel::inputprep
