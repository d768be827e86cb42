// What preparing one frame of an ordinary video costs, in seconds: the estimate shown before a
// run and the share of the progress bar each part of the run takes are both made from these, so
// the bar moves at the pace the work goes and the remaining time it gives holds through masking.
#pragma once

#include <cstdint>

namespace nimbrel::inputprep {

// Writing one kept frame, and scoring each of the candidate frames it is picked from.
inline constexpr double keptFrameSeconds = 0.025;
inline constexpr double candidateFrameSeconds = 0.012;

// One mask of one frame of about a million pixels, measured with the vision layer
// (`bench/vision`, and a people-masked run of the sample video: 19 s for 46 frames on 4 cores):
// the people detector over the whole frame (more where it finds someone to cut out), and the
// foreground cut from the frame's centre.
inline constexpr double personMaskSeconds = 0.4;
inline constexpr double foregroundMaskSeconds = 1.0;

// Extracting one frame of an ordinary video with `candidates` candidates per frame.
double flatFrameExtractionSeconds(std::int64_t candidates);

// The masks of one frame, as chosen.
double flatFrameMaskSeconds(bool maskPeople, bool maskBackground);

// The part of an ordinary video's preparation (extraction and masks) that its masks take; 0
// without masks.
double flatVideoMaskShare(std::int64_t candidates, bool maskPeople, bool maskBackground);

}  // namespace nimbrel::inputprep
