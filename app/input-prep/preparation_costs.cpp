/*
 * Combines the per-step costs into estimates. The ordinary video's total and its mask share use
 * the same two per-frame functions, so they stay consistent with each other.
 */
#include "app/input-prep/preparation_costs.h"

namespace nimbrel::inputprep {

double flatFrameExtractionSeconds(std::int64_t candidates) {
  return keptFrameSeconds + candidateFrameSeconds * static_cast<double>(candidates);
}

double flatFrameMaskSeconds(bool maskPeople, bool maskBackground) {
  return (maskPeople ? personMaskSeconds : 0.0) + (maskBackground ? foregroundMaskSeconds : 0.0);
}

double flatVideoPreparationSeconds(double frames, std::int64_t candidates, bool maskPeople,
                                   bool maskBackground) {
  const double extraction = frames * flatFrameExtractionSeconds(candidates);
  // Without masks there is no mask term: an endless video's infinite frames times no seconds
  // would be no number, and so would the estimate.
  if (!maskPeople && !maskBackground) return extraction;
  return extraction + frames * flatFrameMaskSeconds(maskPeople, maskBackground);
}

double sphericalVideoPreparationSeconds(double frames, double views, std::int64_t candidates,
                                        double viewSize, bool maskPeople) {
  // The mask cost grows with the pixel count, hence the square below: a 2048 view has scale 2 and
  // costs four times as much.
  const double scale = viewSize / 1024.0;
  const double mask = maskPeople ? sphericalViewPeopleMaskSeconds : sphericalViewMaskSeconds;
  const double frameViews = frames * views;
  return sphericalViewSeconds * frameViews +
         (sphericalCandidateFrameSeconds * (frames * static_cast<double>(candidates)) +
          mask * (scale * scale * frameViews));
}

double flatVideoMaskShare(std::int64_t candidates, bool maskPeople, bool maskBackground) {
  const double masks = flatFrameMaskSeconds(maskPeople, maskBackground);
  // The frame count cancels out. People masks with 10 candidates give 0.4 / (0.4 + 0.145), about
  // 0.73. The extraction cost keeps the divisor above zero without masks.
  return masks / (masks + flatFrameExtractionSeconds(candidates));
}

}  // namespace nimbrel::inputprep
