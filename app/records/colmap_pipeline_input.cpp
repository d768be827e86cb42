/*
 * Chooses the flat input kind from two counts; mixed is tested first because either later test
 * would also match it, and negative counts act like zero.
 */
#include "app/records/colmap_pipeline_input.h"

namespace nimbrel::records {

std::optional<ColmapFlatInputKind> flatInputKindFor(std::int64_t copiedImageCount,
                                                    std::int64_t extractedFrameCount) {
  bool copied = copiedImageCount > 0;
  bool extracted = extractedFrameCount > 0;
  if (copied && extracted) return ColmapFlatInputKind::mixed;
  if (copied) return ColmapFlatInputKind::images;
  if (extracted) return ColmapFlatInputKind::videoFrames;
  return std::nullopt;
}

}  // namespace nimbrel::records
