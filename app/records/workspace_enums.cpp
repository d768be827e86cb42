/*
 * Converts the workspace enumerations to their stored texts and, for the input kind and
 * reconstruction mode, back again. Each lookup walks the matching array from the header and
 * compares rawValue results exactly, giving nullopt when nothing matches.
 */
#include "app/records/workspace_enums.h"

namespace nimbrel::records {

std::string_view rawValue(InputKind kind) {
  switch (kind) {
    case InputKind::none: return "none";
    case InputKind::image: return "image";
    case InputKind::imageFolder: return "imageFolder";
    case InputKind::standardVideo: return "standardVideo";
    case InputKind::sphericalVideo: return "sphericalVideo";
    case InputKind::preparedSphericalFolder: return "preparedSphericalFolder";
    case InputKind::mixedFolder: return "mixedFolder";
    case InputKind::unsupported: return "unsupported";
  }
  // Reached only by a value outside the enumerators, for instance from a cast. With no default
  // label in the switch, compilers can warn when a new case is not handled.
  return "none";
}

std::optional<InputKind> inputKindFromRaw(std::string_view raw) {
  for (InputKind kind : allInputKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

std::string_view rawValue(SfMStepKind kind) {
  switch (kind) {
    case SfMStepKind::features: return "features";
    case SfMStepKind::matching: return "matching";
    case SfMStepKind::sparseModel: return "sparseModel";
  }
  return "features";
}

std::string_view rawValue(ReconstructionMode mode) {
  // Anything other than cloud is written as "local".
  return mode == ReconstructionMode::cloud ? "cloud" : "local";
}

std::optional<ReconstructionMode> reconstructionModeFromRaw(std::string_view raw) {
  for (ReconstructionMode mode : allReconstructionModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

}  // namespace nimbrel::records
