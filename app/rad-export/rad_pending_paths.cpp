#include "app/rad-export/rad_pending_paths.h"

#include <stdexcept>

#include "app/rad-export/rad_export_errors.h"

namespace nimbrel {

RADNativeDecodedBuffers decodeForRADOnGPU(SplatFileKind, const std::filesystem::path&) {
  throw std::runtime_error("The GPU decode for RAD export is not available in this build.");
}

RADReadScene readSOGOrKSplatForRAD(SplatFileKind kind, const std::filesystem::path&) {
  throw RADArtifactError::invalidRADInput(std::string(kind == SplatFileKind::sog ? "SOG" : "KSplat") +
                                          " conversion is not available in this build.");
}

}  // namespace nimbrel
