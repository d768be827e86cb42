/*
 * Turns Nerfstudio transforms files into a Dataset of camera views. loadNerfstudio picks the
 * training file, reads its frames, takes evaluation views from a second file or from a split, and
 * last loads the starting model if one is named. readNerfFrames does the work per frame: it
 * resolves the image, checks the matrix and intrinsics, and converts them to fields of view, a
 * relative principal point and a quaternion. Images that are missing or outside the dataset add to
 * a shared list of warnings, while bad camera data throws and ends the load.
 */
#include "orvane/data/nerfstudio.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "orvane/data/camera_check.h"
#include "orvane/data/colmap.h"
#include "orvane/data/dataset_file.h"
#include "orvane/data/dataset.h"
#include "orvane/data/image_io.h"
#include "orvane/data/ply.h"
#include "orvane/protocol/format.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

// With several matches the first in the order of files wins, so that order decides which file is
// loaded.
std::optional<fs::path> firstEndingWith(const std::vector<fs::path>& files, const std::string& suffix) {
  for (const fs::path& f : files) {
    if (endsWithPath(f, suffix)) return f;
  }
  return std::nullopt;
}

// A number from the frame, else from the root; another JSON type counts as missing.
std::optional<double> frameOrRoot(const json::Value& frame, const json::Value& root, const char* key) {
  // The frame comes first, so its own value overrides the shared one. A frame value of the wrong
  // type falls through to the root.
  for (const json::Value* holder : {&frame, &root}) {
    if (const json::Value* v = holder->get(key); v && v->isNumber()) return v->number();
  }
  return std::nullopt;
}

std::string numberText(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// Sizes, focal lengths and angles that cannot describe a camera end the load with a clear
// message rather than giving a wrapped size or a NaN field of view.
void requireValid(const std::optional<double>& v, const char* key, bool allowZero) {
  // A missing value passes; the caller decides whether it can do without it.
  if (v && (!std::isfinite(*v) || *v < 0 || (!allowZero && *v == 0))) {
    throw std::runtime_error(std::string("Nerfstudio camera has an invalid ") + key + ": " + numberText(*v));
  }
}

constexpr std::string_view kTransformsKind = "Nerfstudio transforms file";

json::Value parseTransforms(const fs::path& path) {
  // Reading and parsing both run inside the callback, so an error from either passes through
  // readingFile, which has the path and the kind of file.
  return readingFile(path, kTransformsKind,
                     [&] { return json::parse(readDatasetFile(path, kTransformsFileLimit, kTransformsKind)); });
}

// The frames of one transforms file; what is wrong in them is wrong in that file.
std::vector<SceneView> framesOf(const json::Value& root, const fs::path& path, const std::vector<fs::path>& files,
                                const LoadConfig& config, std::vector<std::string>& warnings,
                                const fs::path& datasetFolder) {
  return readingFile(path, kTransformsKind,
                     [&] { return readNerfFrames(root, path, files, config, warnings, datasetFolder); });
}

}  // namespace

// The image is settled before the matrix and intrinsics are looked at, so a skipped frame is not
// checked for camera errors. Views keep the order of the frames.
std::vector<SceneView> readNerfFrames(const json::Value& root, const fs::path& transformsPath,
                                      const std::vector<fs::path>& files, const LoadConfig& config,
                                      std::vector<std::string>& warnings, const fs::path& datasetFolder) {
  const json::Value::Array& frames = root.at("frames").array();
  const fs::path folder = transformsPath.parent_path();
  // This folder serves the mask search, whereas root_ below is the limit images may not leave. The
  // two differ when the transforms file lies in a subfolder of the dataset.
  const fs::path datasetRoot = folder;
  const fs::path& root_ = datasetFolder.empty() ? folder : datasetFolder;
  // Zero or no setting means every frame; a step of 0 would keep the loop from advancing. A step
  // of 4 visits frames 0, 4, 8 and so on.
  const size_t step = config.subsampleFrames && *config.subsampleFrames > 0 ? *config.subsampleFrames : 1;
  std::vector<SceneView> views;
  for (size_t i = 0; i < frames.size(); i += step) {
    // Counts views kept, not frames visited, so skipped images do not use up the limit.
    if (config.maxFrames && views.size() >= *config.maxFrames) break;
    const json::Value& frame = frames[i];
    const std::string& name = frame.at("file_path").string();
    std::optional<fs::path> inside = pathInsideDataset(folder, name, root_);
    if (!inside) {
      warnings.push_back("Skipped image outside the dataset: " + messageText(name));
      continue;
    }
    fs::path p = *inside;
    // With an error code, exists() reports a failed lookup as false instead of throwing, which
    // turns it into a warning for this one image.
    std::error_code ec;
    // Some files name images without an extension: "train/r_0" is tried as it stands and then as
    // "train/r_0.png".
    if (!fs::exists(p, ec) && !p.has_extension()) p.replace_extension(".png");
    if (!fs::exists(p, ec)) {
      warnings.push_back("Skipped missing image: " + messageText(name));
      continue;
    }
    const json::Value::Array& rows = frame.at("transform_matrix").array();
    double m[4][4];
    // The row count must be checked before rows[r] is indexed below, and each row's length before
    // its columns.
    if (rows.size() != 4) throw std::runtime_error("Nerfstudio transform_matrix must be 4x4");
    for (size_t r = 0; r < 4; ++r) {
      const json::Value::Array& row = rows[r].array();
      if (row.size() != 4) throw std::runtime_error("Nerfstudio transform_matrix must be 4x4");
      for (size_t c = 0; c < 4; ++c) m[r][c] = row[c].number();
    }
    // Checked after narrowing, because a value such as 1e39 is finite as a double but not as a
    // float. The fourth row is left out, since nothing below uses it.
    for (size_t r = 0; r < 3; ++r) {
      for (size_t c = 0; c < 4; ++c) {
        if (!std::isfinite(static_cast<float>(m[r][c]))) {
          throw std::runtime_error("Nerfstudio transform_matrix of image " + messageText(name) +
                                   " is not finite as a 32-bit float");
        }
      }
    }

    // Each value is looked up on its own, so a frame may give its own fl_x and still take w and h
    // from the root.
    const auto w = frameOrRoot(frame, root, "w"), h = frameOrRoot(frame, root, "h");
    const auto flX = frameOrRoot(frame, root, "fl_x"), flY = frameOrRoot(frame, root, "fl_y");
    const auto angleX = frameOrRoot(frame, root, "camera_angle_x");
    const auto angleY = frameOrRoot(frame, root, "camera_angle_y");
    const auto px = frameOrRoot(frame, root, "cx"), py = frameOrRoot(frame, root, "cy");
    // Zero is allowed where the code below can handle it: a zero size is read from the image, and
    // a zero angle is derived from the other axis. A zero focal length would be a divisor, so it
    // is refused.
    requireValid(w, "w", true);
    requireValid(h, "h", true);
    requireValid(flX, "fl_x", false);
    requireValid(flY, "fl_y", false);
    requireValid(angleX, "camera_angle_x", true);
    requireValid(angleY, "camera_angle_y", true);
    requireValid(px, "cx", true);
    requireValid(py, "cy", true);
    double width = w ? std::floor(*w) : 0, height = h ? std::floor(*h) : 0;
    // Both sides are replaced even if only one is missing, so width and height come from the same
    // source. A size below one pixel was floored to 0 and lands here too.
    if (width == 0 || height == 0) {
      // The file's focal lengths and principal point are in the image file's own pixels.
      const ImageSize size = readImageSize(p);
      width = size.width;
      height = size.height;
    }

    // An angle takes precedence over a focal length. With a width of 800 and fl_x of 400 the
    // result is 2 * atan(1), or 90 degrees.
    double fovX = angleX ? *angleX : flX ? 2.0 * std::atan(width / (2.0 * *flX)) : 0.0;
    double fovY = angleY ? *angleY : flY ? 2.0 * std::atan(height / (2.0 * *flY)) : 0.0;
    // When only one axis is known, the other gets the same focal length in pixels, which assumes
    // square pixels. A height of 600 at 90 degrees gives f = 300, and a width of 800 then spans
    // about 106 degrees.
    if (fovX == 0 && fovY != 0) {
      const float f = static_cast<float>((height / 2.0) / std::tan(fovY / 2.0));
      fovX = 2.0 * std::atan(width / (2.0 * f));
    } else if (fovY == 0 && fovX != 0) {
      const float f = static_cast<float>((width / 2.0) / std::tan(fovX / 2.0));
      fovY = 2.0 * std::atan(height / (2.0 * f));
    }
    // Still zero here only if neither axis yielded a field of view, as one known axis has just
    // filled in the other.
    if (fovX == 0 || fovY == 0) throw std::runtime_error("Nerfstudio camera is missing focal/FOV");

    Camera camera;
    camera.fovX = fovX;
    camera.fovY = fovY;
    // Stored as a fraction of the image size, so it does not depend on resolution: 960 of 1920
    // pixels is 0.5, and a missing value means the centre.
    camera.cx = static_cast<float>((px ? *px : width / 2.0) / width);
    camera.cy = static_cast<float>((py ? *py : height / 2.0) / height);
    // The last column of a camera-to-world matrix is the camera's place in the world; turning the
    // camera's own axes below does not change it.
    camera.position = {static_cast<float>(m[0][3]), static_cast<float>(m[1][3]), static_cast<float>(m[2][3])};
    // The file's cameras look down -z with y up; ours look down +z with y down.
    float c[3][3];
    // Columns are the camera's axes in world space. Negating two of them keeps the determinant's
    // sign, so a rotation stays a rotation; negating just one would make a mirror image that no
    // quaternion can express.
    for (int r = 0; r < 3; ++r) {
      c[r][0] = static_cast<float>(m[r][0]);
      c[r][1] = -static_cast<float>(m[r][1]);
      c[r][2] = -static_cast<float>(m[r][2]);
    }
    // Ordered w, x, y, z. Each branch takes the root for a component that is large for this
    // matrix, so the division by s stays well away from zero. An identity matrix in the file
    // becomes diag(1, -1, -1) with trace -1, takes the second branch with s = 4 and gives 0, 1, 0,
    // 0.
    float q[4];
    const float t = c[0][0] + c[1][1] + c[2][2];
    if (t > 0) {
      const float s = 2 * std::sqrt(t + 1);
      q[0] = s / 4, q[1] = (c[2][1] - c[1][2]) / s, q[2] = (c[0][2] - c[2][0]) / s, q[3] = (c[1][0] - c[0][1]) / s;
    } else if (c[0][0] > c[1][1] && c[0][0] > c[2][2]) {
      const float s = 2 * std::sqrt(1 + c[0][0] - c[1][1] - c[2][2]);
      q[0] = (c[2][1] - c[1][2]) / s, q[1] = s / 4, q[2] = (c[0][1] + c[1][0]) / s, q[3] = (c[0][2] + c[2][0]) / s;
    } else if (c[1][1] > c[2][2]) {
      const float s = 2 * std::sqrt(1 + c[1][1] - c[0][0] - c[2][2]);
      q[0] = (c[0][2] - c[2][0]) / s, q[1] = (c[0][1] + c[1][0]) / s, q[2] = s / 4, q[3] = (c[1][2] + c[2][1]) / s;
    } else {
      const float s = 2 * std::sqrt(1 + c[2][2] - c[0][0] - c[1][1]);
      q[0] = (c[1][0] - c[0][1]) / s, q[1] = (c[0][2] + c[2][0]) / s, q[2] = (c[1][2] + c[2][1]) / s, q[3] = s / 4;
    }
    // Rounded matrix entries leave the quaternion slightly off unit length, so it is normalised
    // before it is stored.
    normaliseQuaternion(q);
    std::copy(q, q + 4, camera.rotation);
    // Runs once every camera field is set, and gets the name so that the image can be identified.
    requireUsableCamera(camera, name);

    SceneView view;
    view.image.image = p;
    view.image.mask = findMask(files, p, datasetRoot);
    view.image.maxResolution = config.maxResolution;
    // A configured mode wins. Otherwise the choice depends on whether a mask was found, so the
    // mask must be set before this line.
    view.image.alphaMode = config.alphaMode.value_or(view.image.mask ? AlphaMode::masked : AlphaMode::transparent);
    view.image.scale = 1.0f;
    view.camera = camera;
    views.push_back(std::move(view));
  }
  return views;
}

Dataset loadNerfstudio(const fs::path& datasetPath, const std::vector<fs::path>& files, const LoadConfig& config,
                       const std::optional<fs::path>& laterInitPly) {
  // A single transforms.json is preferred over a separate training file when both are present.
  std::optional<fs::path> trainFile = firstEndingWith(files, "transforms.json");
  if (!trainFile) trainFile = firstEndingWith(files, "transforms_train.json");
  if (!trainFile) throw std::runtime_error("Nerfstudio transforms json not found");

  Dataset dataset;
  dataset.name = datasetNameFromSource(datasetPath);
  // The dataset may be given as a file, in which case its folder bounds the images and the model.
  const fs::path root_ = fs::is_directory(datasetPath) ? datasetPath : datasetPath.parent_path();
  const json::Value root = parseTransforms(*trainFile);
  std::vector<SceneView> views = framesOf(root, *trainFile, files, config, dataset.warnings, root_);

  std::optional<fs::path> evalFile = firstEndingWith(files, "transforms_val.json");
  if (!evalFile) evalFile = firstEndingWith(files, "transforms_test.json");
  // Evaluation views from a file of their own replace the split, and all the training views then
  // stay in training. A validation file is preferred over a test file.
  if (evalFile && *evalFile != *trainFile) {
    const json::Value evalRoot = parseTransforms(*evalFile);
    dataset.eval = Scene{framesOf(evalRoot, *evalFile, files, config, dataset.warnings, root_)};
    dataset.train.views = std::move(views);
  } else {
    // Takes over the views, so they must not be used after this call.
    splitEvaluation(std::move(views), config, dataset);
  }

  // Only the training file is asked for a model, and a value that is not a string counts as
  // absent.
  if (const json::Value* ply = root.get("ply_file_path"); ply && ply->isString()) {
    // The path is relative to the transforms file's folder, but may reach anywhere within the
    // dataset folder.
    const std::optional<fs::path> p = pathInsideDataset(trainFile->parent_path(), ply->string(), root_);
    // Lets the file checks below answer false instead of throwing. A named model that does not
    // exist is therefore passed over without a warning, and initSplats is left as it was.
    std::error_code ec;
    if (!p) {
      dataset.warnings.push_back("Skipped init PLY outside the dataset: " + messageText(ply->string()));
    } else if (laterInitPly && fs::equivalent(*p, *laterInitPly, ec)) {
      // Read once, by the caller's load that replaces this one.
    } else if (fs::exists(*p, ec)) {
      dataset.initSplats = loadSplatFromPly(*p, config.subsamplePoints);
    }
  }
  return dataset;
}

}  // namespace orvane
