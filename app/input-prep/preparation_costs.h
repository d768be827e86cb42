// What preparing a video costs, in seconds: the estimate shown before a run and the share of the
// progress bar each part of a run takes are both made from these, so the bar moves at the pace
// the work goes and the remaining time it gives holds through masking. Frame counts are taken as
// floating point, so that the estimate of an absurd duration is an absurd time, not an overflow.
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

// Preparing `frames` frames of an ordinary video: extraction and the chosen masks.
double flatVideoPreparationSeconds(double frames, std::int64_t candidates, bool maskPeople,
                                   bool maskBackground);

// A 360 video's kept frame is cut into views: writing one view, scoring one candidate frame, and
// masking one view of 1024 x 1024 pixels (more with people masks, and in proportion to the
// view's pixels at other sizes).
inline constexpr double sphericalViewSeconds = 0.012;
inline constexpr double sphericalCandidateFrameSeconds = 0.012;
inline constexpr double sphericalViewMaskSeconds = 0.1;
inline constexpr double sphericalViewPeopleMaskSeconds = 0.2;

// Preparing `frames` frames of a 360 video, each cut into `views` views of `viewSize` pixels a
// side.
double sphericalVideoPreparationSeconds(double frames, double views, std::int64_t candidates,
                                        double viewSize, bool maskPeople);

// The part of an ordinary video's preparation (extraction and masks) that its masks take; 0
// without masks.
double flatVideoMaskShare(std::int64_t candidates, bool maskPeople, bool maskBackground);

}  // namespace nimbrel::inputprep
