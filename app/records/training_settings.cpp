/*
 * Maps the image size choice to its stored text and back, comparing against rawValue so that both
 * directions agree on the spelling.
 */
#include "app/records/training_settings.h"

namespace nimbrel::records {

std::string_view rawValue(OrvaneImageResolutionLimit limit) {
  return limit == OrvaneImageResolutionLimit::max ? "max" : "1920";
}

std::optional<OrvaneImageResolutionLimit> orvaneImageResolutionLimitFromRaw(std::string_view raw) {
  for (OrvaneImageResolutionLimit limit : allOrvaneImageResolutionLimits) {
    if (rawValue(limit) == raw) return limit;
  }
  return std::nullopt;
}

}  // namespace nimbrel::records
