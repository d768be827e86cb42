// The playback times the video controls show: minutes and seconds, with hours only past one hour,
// and hundredths while the user scrubs.
#pragma once

#include <string>

namespace nimbrel::viewers {

// "MM:SS.hh" (precise) or "MM:SS", with a leading "H:" once the time reaches an hour. The
// hundredths are cut off, never rounded up; a time that is not finite or not positive shows as
// zero.
std::string formatPanoPlaybackTime(double seconds, bool precise);

}  // namespace nimbrel::viewers
