/*
 * Refuses the GPU decode with std::runtime_error whatever the file kind or path it is given.
 */
#include "app/rad-export/rad_pending_paths.h"

#include <stdexcept>


namespace nimbrel {

RADNativeDecodedBuffers decodeForRADOnGPU(SplatFileKind, const std::filesystem::path&) {
  throw std::runtime_error("The GPU decode for RAD export is not available in this build.");
}

}  // namespace nimbrel
