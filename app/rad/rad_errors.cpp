#include "app/rad/rad_errors.h"

#include "app/splat/printable_text.h"

namespace nimbrel {

PlatformError radError(int code, const std::string& message) {
  return PlatformError(kRADErrorDomain, code, splat::errorText(message));
}

bool radErrorIsDamage(int code) {
  switch (code) {
    case 10: case 12:                                       // file and metadata cut short
    case 15: case 16: case 17: case 19: case 20: case 21:  // chunk table and chunk layout
    case 22: case 23:                                       // values
    case 30: case 31: case 32: case 33: case 34:            // an encoding without its range
    case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47: case 48: case 49: case 50:
    case 54: case 55:                                       // a corrupt compressed block
    case 56: case 57: case 60: case 61: case 62:            // blocks and fields cut short
    case 73: case 81:                                       // ranges
      return true;
    default:
      return false;
  }
}

PlatformError jsonError(int code, const std::string& message) {
  return PlatformError(kJSONErrorDomain, code, splat::errorText(message));
}

}  // namespace nimbrel
