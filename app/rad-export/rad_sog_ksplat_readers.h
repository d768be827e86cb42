// The export's CPU readers of SOG archives and KSplat files, into RADSplat values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "app/formats/zip_archive.h"
#include "app/rad-export/rad_simple_readers.h"

namespace nimbrel {

// Every splat the archive declares. Throws the read error and the SOG decoder's errors unchanged.
// A file is read as an archive (its directory, then the entries the decode reads), not whole.
RADReadScene readSOGFile(const std::filesystem::path& path);
RADReadScene readSOGBytes(std::span<const std::uint8_t> bytes);
RADReadScene readSOGArchive(const SimpleZipArchive& archive);

// Every splat of every section, in file order, with the largest section SH degree (at most 3).
// Throws the read error or RADArtifactError::invalidRADInput with the first problem found. A file
// is read through the sections its header declares (ksplatDeclaredBytes).
RADReadScene readKSplatFile(const std::filesystem::path& path);
RADReadScene readKSplatBytes(std::span<const std::uint8_t> bytes);

}  // namespace nimbrel
