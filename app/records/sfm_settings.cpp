/*
 * Turns the backend and overlap settings into their stored values and back. The backend lookup
 * compares against rawValue itself, so both directions share one spelling, and the match is exact:
 * "Colmap" gives nullopt.
 */
#include "app/records/sfm_settings.h"

#include "app/records/preparation_settings.h"

namespace nimbrel::records {

std::string_view rawValue(SfMBackend backend) {
  return backend == SfMBackend::apple ? "apple" : "colmap";
}

std::optional<SfMBackend> sfmBackendFromRaw(std::string_view raw) {
  for (SfMBackend backend : allSfMBackends) {
    if (rawValue(backend) == raw) return backend;
  }
  return std::nullopt;
}

std::optional<SphericalSequentialMatchingOverlap> sphericalSequentialMatchingOverlapFromRaw(
    std::int64_t raw) {
  return caseFromRaw(allSphericalSequentialMatchingOverlaps, raw);
}

}  // namespace nimbrel::records
