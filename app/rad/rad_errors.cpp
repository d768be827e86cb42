#include "app/rad/rad_errors.h"

#include "app/splat/printable_text.h"

namespace nimbrel {

PlatformError radError(int code, const std::string& message) {
  return PlatformError(kRADErrorDomain, code, splat::errorText(message));
}

PlatformError jsonError(int code, const std::string& message) {
  return PlatformError(kJSONErrorDomain, code, splat::errorText(message));
}

}  // namespace nimbrel
