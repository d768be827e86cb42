#include "app/rad/rad_errors.h"

namespace nimbrel {

PlatformError radError(int code, const std::string& message) {
  return PlatformError(kRADErrorDomain, code, message);
}

PlatformError jsonError(int code, const std::string& message) {
  return PlatformError(kJSONErrorDomain, code, message);
}

}  // namespace nimbrel
