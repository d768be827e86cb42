#include "app/input-prep/preparation_costs.h"

namespace nimbrel::inputprep {

double flatFrameExtractionSeconds(std::int64_t candidates) {
  return keptFrameSeconds + candidateFrameSeconds * static_cast<double>(candidates);
}

double flatFrameMaskSeconds(bool maskPeople, bool maskBackground) {
  return (maskPeople ? personMaskSeconds : 0.0) + (maskBackground ? foregroundMaskSeconds : 0.0);
}

double flatVideoMaskShare(std::int64_t candidates, bool maskPeople, bool maskBackground) {
  const double masks = flatFrameMaskSeconds(maskPeople, maskBackground);
  return masks / (masks + flatFrameExtractionSeconds(candidates));
}

}  // namespace nimbrel::inputprep
