// Enumerations and the analysis record that several parts of the app pass around. Raw texts
// equal the case names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::records {

enum class InputKind {
  none,
  image,
  imageFolder,
  standardVideo,
  sphericalVideo,
  preparedSphericalFolder,
  mixedFolder,
  unsupported,
};
// inputKindFromRaw searches only this list. A kind added to the enumeration but not here could be
// written to text yet would read back as nullopt.
inline constexpr std::array allInputKinds{
    InputKind::none,           InputKind::image,          InputKind::imageFolder,
    InputKind::standardVideo,  InputKind::sphericalVideo, InputKind::preparedSphericalFolder,
    InputKind::mixedFolder,    InputKind::unsupported};
std::string_view rawValue(InputKind kind);
std::optional<InputKind> inputKindFromRaw(std::string_view raw);

enum class SfMStepKind { features, matching, sparseModel };
inline constexpr std::array allSfMStepKinds{SfMStepKind::features, SfMStepKind::matching,
                                            SfMStepKind::sparseModel};
std::string_view rawValue(SfMStepKind kind);

enum class ReconstructionMode { local, cloud };
// A new mode needs an entry here and its own text in rawValue, which otherwise answers "local" for
// it.
inline constexpr std::array allReconstructionModes{ReconstructionMode::local,
                                                   ReconstructionMode::cloud};
std::string_view rawValue(ReconstructionMode mode);
std::optional<ReconstructionMode> reconstructionModeFromRaw(std::string_view raw);

// The state of one step as the workspace model derives it; `message` matters only for failed.
struct WorkspaceStepState {
  enum class Case { failed, missing, valid, stale, running };
  // A state nobody has set yet counts as missing.
  Case state = Case::missing;
  std::string message;

  // Takes the text by value and moves it in; the other factories leave the message empty.
  static WorkspaceStepState failed(std::string message) { return {Case::failed, std::move(message)}; }
  static WorkspaceStepState missing() { return {Case::missing, {}}; }
  static WorkspaceStepState valid() { return {Case::valid, {}}; }
  static WorkspaceStepState stale() { return {Case::stale, {}}; }
  static WorkspaceStepState running() { return {Case::running, {}}; }

  // The message is compared only when both states are failed. Two failures with different texts
  // differ, while two valid states are equal whatever their messages hold.
  friend bool operator==(const WorkspaceStepState& a, const WorkspaceStepState& b) {
    return a.state == b.state && (a.state != Case::failed || a.message == b.message);
  }
};

// Unlike the step state above, equality here always includes the message. A default object reads
// as no input and not supported.
struct InputAnalysis {
  InputKind kind = InputKind::none;
  bool containsSphericalVideo = false;
  bool isSupported = false;
  std::string message;
  friend bool operator==(const InputAnalysis&, const InputAnalysis&) = default;
};

}  // namespace nimbrel::records
