/*
 * Gives the undistorter a folder of masks in place of the images, with a text copy of the model
 * that names them. undistortColmapMasks runs the steps in a fixed order: convert the model to
 * text, rewrite its image names, stage one mask per name, then run COLMAP on both folders. The
 * steps meet on disk: the rewrite puts name + ".png" in images.txt, and the staging writes a file
 * under that same relative name. The names returned by the rewrite also drive the staging, so both
 * must add the same suffix.
 */
#include "app/colmap/colmap_mask_undistortion.h"

#include <set>

#include "app/base/file_system.h"
#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_mask_check.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/sparse_model_selection.h"
#include "app/colmap/text_model_counts.h"
#include "app/input-prep/combined_mask_bytes.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_encode.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

constexpr const char* maskMessage = "COLMAP undistorting masks for splat training";

// The result is a view into the caller's text and must not outlive it or be read after that text
// is reassigned.
std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowercaseAscii(std::string text) {
  // tolower is undefined for negative values other than EOF, so a char with its high bit set goes
  // through unsigned char first.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Encoding finishes before the destination is touched. An encoding failure and a file system
// failure both reach the caller as couldNotWriteImage naming the destination.
void writePNGFile(const image::Image& picture, const fs::path& destination) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = image::encodePNG(picture);
  } catch (const image::ImageEncodeError&) {
    throw inputprep::SphericalVideoError::couldNotWriteImage(destination);
  }
  try {
    base::writeFileAtomically(
        destination, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const fs::filesystem_error&) {
    throw inputprep::SphericalVideoError::couldNotWriteImage(destination);
  }
}

}  // namespace

std::vector<std::string> rewriteImagesTextForMasks(const fs::path& folder) {
  auto lines = readTextLines(folder / "images.txt");
  std::vector<std::string> names;
  // The file alternates between an image line and its point line; this flag says which is due
  // next. Comment lines are passed over without changing it.
  bool expectImageLine = true;
  for (auto& line : lines) {
    const auto text = trimmed(line);
    if (!text.empty() && text.front() == '#') continue;
    // This must come before the blank line test. An image without points has a blank point line;
    // skipping it as blank would leave the flag unset, and the next image line would be taken for
    // points and keep its old name.
    if (!expectImageLine) {
      expectImageLine = true;  // the image's point line, whatever it holds
      continue;
    }
    if (text.empty()) continue;
    // At most 9 splits at spaces, empty pieces dropped: the tenth piece is the rest of the line,
    // so a name with spaces stays whole.
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (pieces.size() < 9 && at < line.size()) {
      const auto space = line.find(' ', at);
      if (space == std::string::npos) break;
      if (space > at) pieces.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (at < line.size()) pieces.push_back(line.substr(at));
    // A line of nine fields never gets a tenth piece: "1 0.9 0.1 0 0 1 2 3 a.jpg" yields eight
    // pieces at its spaces and "a.jpg" as the ninth.
    if (pieces.size() < 10) {
      throw ColmapSfMError::invalidSparseModel(
          "Could not parse COLMAP image line while preparing mask undistortion.");
    }
    const auto name = pieces[9];
    std::string rewritten;
    for (std::size_t i = 0; i < 9; ++i) rewritten += pieces[i] + " ";
    // The suffix is added even to a name that already ends in it, so "sub/c.png" becomes
    // "sub/c.png.png", which is where its mask is staged.
    line = rewritten + name + ".png";
    names.push_back(name);
    expectImageLine = false;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  // Written after the whole file has parsed, so a bad image line throws with images.txt still as
  // it was.
  base::writeFileAtomically(folder / "images.txt", joined);
  return names;
}

std::optional<fs::path> findSourceMask(const std::string& imageName, const fs::path& maskFolder) {
  const auto stem = fs::path(imageName).replace_extension().string();
  std::set<std::string> tried;
  for (const auto& candidate :
       {imageName + ".png", imageName, stem + ".png", stem + ".mask.png"}) {
    // Two candidates can be the same: "frame7" has no extension, so name and stem both give
    // "frame7.png". The set skips the second look.
    if (!tried.insert(candidate).second) continue;
    const auto url = maskFolder / candidate;
    std::error_code error;
    // The error code overload keeps a failed lookup from throwing; that candidate counts as absent
    // and the next one is tried.
    if (fs::exists(url, error)) return url;
  }
  return std::nullopt;
}

void writeMaskAsPNG(const fs::path& source, const fs::path& destination, const image::ImageSize& imageSize) {
  fs::create_directories(destination.parent_path());
  // The extension alone picks the road, in any letter case. A PNG that bears another extension is
  // decoded and encoded again.
  if (lowercaseAscii(source.extension().string()) == ".png") {
    checkMaskPNG(source, imageSize);
    base::linkOrCopyItem(source, destination);
    return;
  }
  image::Image picture;
  try {
    picture = image::decodeImageStraight(source);
  } catch (const image::ImageDecodeError& error) {
    throw inputprep::SphericalVideoError::couldNotReadImage(source, error);
  }
  // Checked before writing, so a mask of the wrong size leaves no file at the destination.
  checkMaskSize(source, {picture.width, picture.height}, imageSize);
  writePNGFile(picture, destination);
}

std::int64_t stageUndistortionMasks(const std::vector<std::string>& imageNames,
                                    const fs::path& maskFolder, const fs::path& imageFolder,
                                    const fs::path& destination) {
  std::int64_t missing = 0;
  for (const auto& name : imageNames) {
    const auto target = destination / (name + ".png");
    // Read for every image, with or without a mask: it is what a source mask is checked against
    // and the size of a white one. An image whose size cannot be read ends the staging, and masks
    // staged before it stay in place.
    const auto size = image::readImageSize(imageFolder / name);
    if (const auto source = findSourceMask(name, maskFolder)) {
      writeMaskAsPNG(*source, target, size);
      continue;
    }
    ++missing;
    fs::create_directories(target.parent_path());
    image::Image white;
    white.width = size.width;
    white.height = size.height;
    white.channels = 1;
    white.pixels = inputprep::combinedMaskBytes(size.width, size.height, 0, std::nullopt, std::nullopt);
    writePNGFile(white, target);
  }
  return missing;
}

ColmapUndistortedMaskResult undistortColmapMasks(ColmapSfMRunner& runner, const fs::path& modelFolder,
                                                 const records::ColmapPipelineInput& input,
                                                 const fs::path& workFolder,
                                                 const std::optional<fs::path>& logPath,
                                                 const tasks::ProgressHandler& progress) {
  const auto modelText = workFolder / "mask-undistort-model";
  const auto maskInput = workFolder / "mask-undistort-input";
  const auto maskOutput = workFolder / "undistorted-masks";
  recreateDirectory(modelText);
  runner.runColmapCommand(modelConverterArguments(modelFolder, modelText), std::nullopt, logPath, {});
  const auto names = rewriteImagesTextForMasks(modelText);
  recreateDirectory(maskInput);
  const auto missing = stageUndistortionMasks(names, input.maskFolder.value_or(fs::path()),
                                              input.imageFolder, maskInput);
  recreateDirectory(maskOutput);
  if (progress) progress(maskMessage, 0.94);
  runner.runColmapCommand(imageUndistorterArguments(maskInput, modelText, maskOutput),
                          ColmapCommandActivity{maskMessage, 0.94, 0.97, 120}, logPath, progress);
  // The undistorter writes its pictures to "images" under its output folder, so the masks are
  // found there.
  return {maskOutput / "images", static_cast<std::int64_t>(names.size()), missing};
}

}  // namespace nimbrel::colmap
