/*
 * Encodes the manifest and stores it under its fixed name. The text is complete before writing
 * begins, so a record that cannot be encoded leaves an older manifest untouched.
 */
#include "app/input-prep/spherical_manifest_file.h"

#include <nlohmann/json.hpp>

#include "app/base/file_system.h"
#include "app/records/record_json.h"

namespace nimbrel::inputprep {

std::filesystem::path writeSphericalManifest(const records::SphericalVideoManifest& manifest,
                                             const std::filesystem::path& outputFolder) {
  std::filesystem::path file = outputFolder / records::sphericalManifestFileName;
  base::writeFileAtomically(file, records::encodeRecordText(records::toJson(manifest)));
  return file;
}

}  // namespace nimbrel::inputprep
