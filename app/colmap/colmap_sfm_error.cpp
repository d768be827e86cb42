/*
 * Builds the errors of the COLMAP subsystem, each factory pairing a kind with a finished text for
 * the user and the raw facts behind it. A failed command takes the longest path: its text joins
 * the command, the signal if there was one, and the trimmed end of the output.
 */
#include "app/colmap/colmap_sfm_error.h"

#include <signal.h>
#include <string.h>

#include "app/base/graphemes.h"

namespace nimbrel::colmap {
namespace {

// Plain comparisons, because std::isspace is undefined for negative char values, which UTF-8 bytes
// can be.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Must not become explicit: the factories return braced lists, which need an implicit constructor.
ColmapSfMError::ColmapSfMError(Kind kind, std::string description, std::string detail,
                               std::string output, std::optional<int> signal)
    : std::runtime_error(description),
      kind_(kind),
      endingSignal_(signal),
      detail_(std::move(detail)),
      output_(std::move(output)) {}

ColmapSfMError ColmapSfMError::invalidSparseModel(std::string detail) {
  return {Kind::invalidSparseModel,
          "COLMAP produced a sparse model that Nimbrel Studio could not prepare for mask "
          "undistortion. " + detail,
          detail, {}};
}

ColmapSfMError ColmapSfMError::processLaunchFailed(std::string detail) {
  return {Kind::processLaunchFailed, "COLMAP could not start. Details: " + detail, detail, {}};
}

ColmapSfMError ColmapSfMError::processFailed(std::string command, std::string output,
                                             std::optional<int> signal) {
  std::string description = "COLMAP failed while running " + command + ".";
  if (signal) description += " " + colmapSignalText(*signal);
  // Only the description gets the shortened text; output() keeps all that was passed in. Both this
  // and the description must be made before the strings are moved below.
  const auto shortened = shortenedColmapOutput(output);
  // Blank output adds nothing, so the description does not end in empty lines.
  if (!shortened.empty()) description += "\n\n" + shortened;
  return {Kind::processFailed, description, std::move(command), std::move(output), signal};
}

ColmapSfMError ColmapSfMError::missingExecutable() {
  return {Kind::missingExecutable,
          "COLMAP is not installed. Install it with apt (sudo apt install colmap), then restart "
          "Nimbrel Studio.",
          {}, {}};
}

ColmapSfMError ColmapSfMError::missingSphericalManifest() {
  return {Kind::missingSphericalManifest,
          "COLMAP rig mode needs prepared 360 view metadata, but none was available.", {}, {}};
}

ColmapSfMError ColmapSfMError::noSparseModel() {
  return {Kind::noSparseModel,
          "COLMAP did not reconstruct a sparse model. Try 8 or 12 poses, 1024 or 768 size, "
          "sharper frames, or more overlap.",
          {}, {}};
}

ColmapSfMError ColmapSfMError::maskSizeMismatch(const std::filesystem::path& mask, image::ImageSize maskSize,
                                                image::ImageSize imageSize) {
  const auto size = [](image::ImageSize s) { return std::to_string(s.width) + " x " + std::to_string(s.height); };
  // The text shows only the file name, while detail() keeps the whole path.
  return {Kind::maskSizeMismatch,
          "The mask " + mask.filename().string() + " is " + size(maskSize) + " pixels, but its image is " +
              size(imageSize) + ". A mask must have its image's size.",
          mask.string(), {}};
}

std::string shortenedColmapOutput(const std::string& output) {
  std::string_view text = output;
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // Trimming comes first, so trailing line breaks do not use up the 1200 characters. Output of
  // nothing but white space arrives here empty.
  return base::lastGraphemes(text, 1200);
}

std::string colmapSignalText(int signal) {
  // Gives the name without "SIG", such as "KILL" for 9, and null for a number it does not know;
  // the text then ends after the number.
  const char* name = ::sigabbrev_np(signal);
  std::string text = "COLMAP was ended by signal " + std::to_string(signal) +
                     (name ? " (SIG" + std::string(name) + ")." : ".");
  if (signal == SIGKILL) {
    text +=
        " The system most likely ran out of memory and stopped it. Lower the image size, the "
        "feature count, or the clip's length, and close other memory-heavy apps.";
  }
  return text;
}

}  // namespace nimbrel::colmap
