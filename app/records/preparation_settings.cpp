/*
 * Maps video input modes to their stored texts and back, searching through rawValue so that
 * reading matches exactly what writing produces.
 */
#include "app/records/preparation_settings.h"

namespace nimbrel::records {

std::string_view rawValue(VideoInputMode mode) {
  switch (mode) {
    case VideoInputMode::auto_: return "auto";
    case VideoInputMode::standard: return "standard";
    case VideoInputMode::spherical360: return "spherical360";
  }
  // Reached only by a value that is no enumerator.
  return "auto";
}

std::optional<VideoInputMode> videoInputModeFromRaw(std::string_view raw) {
  for (VideoInputMode mode : allVideoInputModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

}  // namespace nimbrel::records
