#include "orvane/data/dataset.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "orvane/data/colmap.h"
#include "orvane/data/nerfstudio.h"
#include "orvane/data/ply.h"
#include "orvane/protocol/printer.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::optional<fs::path> firstEndingWith(const std::vector<fs::path>& files, const std::string& suffix) {
  for (const fs::path& f : files) {
    if (endsWithPath(f, suffix)) return f;
  }
  return std::nullopt;
}

std::string readBinary(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool endsWithPath(const fs::path& p, const std::string& suffix) {
  const std::string text = lower(p.string());
  const std::string end = lower(suffix);
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool endsWithPathComponent(const fs::path& p, const std::string& suffix) {
  if (!endsWithPath(p, suffix)) return false;
  const std::string text = p.string();
  return text.size() == suffix.size() || text[text.size() - suffix.size() - 1] == '/';
}

std::string relativeKey(const fs::path& p, const fs::path& root) {
  if (root.empty()) return lower(p.string());
  const fs::path base = root.has_filename() ? root : root.parent_path();  // "data/" is "data"
  const fs::path rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return lower(p.string());
  std::string key = "/";  // appended: GCC 12 at -O3 takes `"/" + std::string&&` for an overlapping copy
  key += lower(rel.generic_string());
  return key;
}

std::vector<fs::path> scanDatasetFiles(const fs::path& root) {
  std::vector<fs::path> files;
  if (fs::is_regular_file(root)) {
    files.push_back(root);
    return files;
  }
  auto keep = [&root](const fs::path& p) {
    const std::string name = lower(p.filename().string());
    const std::string key = relativeKey(p, root);
    return !contains(name, "orvane_") && !contains(key, "_exports/") && !contains(key, "/exports/");
  };
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  std::error_code ec;
  fs::recursive_directory_iterator it(
      root, fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied, ec);
  if (ec) throw fs::filesystem_error("Failed to list dataset", root, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::path& p = it->path();
    if (::stat(p.c_str(), &st) != 0) continue;  // a broken link
    if (S_ISDIR(st.st_mode)) {
      // A directory reached a second time (through a link) is not entered again.
      if (!visited.insert({st.st_dev, st.st_ino}).second) it.disable_recursion_pending();
    } else if (S_ISREG(st.st_mode) && keep(p)) {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<fs::path> findMask(const std::vector<fs::path>& files, const fs::path& imagePath,
                                 const fs::path& root) {
  const std::string stem = lower(imagePath.stem().string());
  const std::string file = lower(imagePath.filename().string());
  for (const fs::path& f : files) {
    if (!contains(relativeKey(f, root), "/masks/")) continue;
    const std::string candidate = lower(f.stem().string());
    if (candidate == stem || candidate == file || candidate == stem + ".mask") return f;
  }
  return std::nullopt;
}

std::vector<SceneView> subsampleFrames(std::vector<SceneView> views, const LoadConfig& config) {
  const size_t step = config.subsampleFrames && *config.subsampleFrames > 0 ? *config.subsampleFrames : 1;
  std::vector<SceneView> taken;
  for (size_t i = 0; i < views.size(); i += step) {
    taken.push_back(std::move(views[i]));
    if (config.maxFrames && taken.size() >= *config.maxFrames) break;
  }
  return taken;
}

void splitEvaluation(std::vector<SceneView> views, const LoadConfig& config, Dataset& dataset) {
  if (!config.evalSplitEvery || *config.evalSplitEvery == 0) {
    for (SceneView& v : views) dataset.train.views.push_back(std::move(v));
    return;
  }
  const uint64_t every = *config.evalSplitEvery;
  for (size_t i = 0; i < views.size(); ++i) {
    if (i % every == 0) {
      if (!dataset.eval) dataset.eval.emplace();
      dataset.eval->views.push_back(std::move(views[i]));
    } else {
      dataset.train.views.push_back(std::move(views[i]));
    }
  }
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Dataset loadColmap(const fs::path& datasetPath, const std::vector<fs::path>& files, const LoadConfig& config) {
  const fs::path root = fs::is_directory(datasetPath) ? datasetPath : datasetPath.parent_path();
  std::optional<fs::path> camerasFile = firstEndingWith(files, "cameras.bin");
  const bool binary = camerasFile.has_value();
  if (!camerasFile) camerasFile = firstEndingWith(files, "cameras.txt");
  if (!camerasFile) throw std::runtime_error("COLMAP cameras file not found");

  Dataset dataset;
  const ColmapCameras cameras =
      binary ? readCamerasBinary(readBinary(*camerasFile)) : readCamerasText(readBinary(*camerasFile));
  const std::optional<fs::path> imagesFile = firstEndingWith(files, binary ? "images.bin" : "images.txt");
  if (!imagesFile) throw std::runtime_error("COLMAP images file not found");
  std::vector<ColmapImage> images =
      binary ? readImagesBinary(readBinary(*imagesFile)) : readImagesText(readBinary(*imagesFile));
  std::stable_sort(images.begin(), images.end(),
                   [](const ColmapImage& a, const ColmapImage& b) { return a.name < b.name; });

  std::vector<SceneView> views;
  for (const ColmapImage& image : images) {
    const auto camera = cameras.find(image.cameraId);
    if (camera == cameras.end()) {
      dataset.warnings.push_back("Image references missing camera: " + image.name);
      continue;
    }
    std::optional<fs::path> file;
    for (const fs::path& f : files) {
      if (!contains(relativeKey(f, root), "/masks/") && endsWithPathComponent(f, image.name)) {
        file = f;
        break;
      }
    }
    if (!file) {
      dataset.warnings.push_back("Skipped missing image: " + image.name);
      continue;
    }
    SceneView view;
    view.image.image = *file;
    view.image.mask = findMask(files, *file, root);
    view.image.maxResolution = config.maxResolution;
    view.image.alphaMode =
        config.alphaMode.value_or(view.image.mask ? AlphaMode::masked : AlphaMode::transparent);
    view.image.scale = 1.0f;
    view.camera = cameraFromColmap(camera->second, image);
    views.push_back(std::move(view));
  }
  splitEvaluation(subsampleFrames(std::move(views), config), config, dataset);

  std::optional<fs::path> pointsFile;
  for (const fs::path& f : files) {
    if (endsWithPath(f, binary ? "points3D.bin" : "points3D.txt")) {
      pointsFile = f;
      break;
    }
  }
  if (pointsFile) {
    const uint32_t step = config.subsamplePoints.value_or(1);
    dataset.points = binary ? readPointsBinary(readBinary(*pointsFile), step)
                            : readPointsText(readBinary(*pointsFile), step);
  }
  dataset.name = datasetNameFromSource(datasetPath);
  return dataset;
}

Dataset loadDataset(const fs::path& datasetPath, const LoadConfig& config, std::ostream& lines) {
  if (!fs::exists(datasetPath)) throw std::runtime_error("Source does not exist: " + datasetPath.string());
  const std::vector<fs::path> files = scanDatasetFiles(datasetPath);
  if (files.empty()) throw std::runtime_error("No files found in source: " + datasetPath.string());

  Dataset dataset;
  if (firstEndingWith(files, "cameras.bin") || firstEndingWith(files, "cameras.txt")) {
    dataset = loadColmap(datasetPath, files, config);
  } else if (firstEndingWith(files, "transforms.json") || firstEndingWith(files, "transforms_train.json")) {
    dataset = loadNerfstudio(datasetPath, files, config);
  } else {
    throw std::runtime_error("Format not recognized: expected COLMAP or Nerfstudio dataset");
  }

  std::vector<fs::path> plys;
  for (const fs::path& f : files) {
    if (lower(f.extension().string()) == ".ply") plys.push_back(f);
  }
  if (!plys.empty()) {
    fs::path chosen = plys.back();
    for (const fs::path& p : plys) {
      if (lower(p.filename().string()) == "init.ply") {
        chosen = p;
        break;
      }
    }
    writeLine(lines, InitPlyEvent{chosen.native()});
    dataset.initSplats = loadSplatFromPly(chosen, config.subsamplePoints);
  } else if (dataset.points) {
    writeLine(lines, ColmapPointsEvent{dataset.points->xyz.size() / 3});
  }
  if (dataset.train.views.empty()) throw std::runtime_error("Dataset has no training views");
  return dataset;
}

}  // namespace orvane
