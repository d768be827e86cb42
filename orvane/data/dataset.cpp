/*
 * Turns a dataset path into training and evaluation views plus the geometry that training starts
 * from. loadDataset drives the work: it scans the files, picks a PLY, hands over to loadColmap or
 * loadNerfstudio according to the file names found, then reads the PLY or reports the sparse
 * points. The later steps search the scan's sorted list, so path order decides between several
 * matches. A COLMAP picture that is not on disk becomes a warning, while a missing cameras or
 * images file or an empty training set throws.
 */
#include "orvane/data/dataset.h"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvane/data/colmap.h"
#include "orvane/data/dataset_file.h"
#include "orvane/data/nerfstudio.h"
#include "orvane/data/ply.h"
#include "orvane/protocol/format.h"
#include "orvane/protocol/printer.h"
#include "platform/image-decode/refusal_reasons.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The test is on the end of the path text, not on a whole file name, so old_cameras.bin also
// answers to cameras.bin.
std::optional<fs::path> firstEndingWith(const std::vector<fs::path>& files, const std::string& suffix) {
  for (const fs::path& f : files) {
    if (endsWithPath(f, suffix)) return f;
  }
  return std::nullopt;
}

// A folder a directory link may not lead to: one that holds the dataset itself (a link to "/" or
// "..", which would walk the dataset again and everything around it), or the kernel's file
// systems, whose files are processes and devices rather than data.
const char* forbiddenLinkTarget(const fs::path& target, const fs::path& canonicalRoot) {
  // Both paths must be canonical, since lexically_relative compares text only. Target /data and
  // root /data/set give set, which has no leading .. and is refused, as is a target equal to the
  // root (a single dot); target /other gives ../data/set and passes.
  const fs::path rel = canonicalRoot.lexically_relative(target);
  if (!rel.empty() && *rel.begin() != "..") return "it leads to a folder that holds the dataset";
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    const fs::path under = target.lexically_relative(system);
    if (!under.empty() && *under.begin() != "..") return "it leads into a system folder";
  }
  return nullptr;
}

constexpr std::string_view kCamerasKind = "COLMAP cameras file";
constexpr std::string_view kImagesKind = "COLMAP images file";
constexpr std::string_view kPointsKind = "COLMAP points3D file";

}  // namespace

bool endsWithPath(const fs::path& p, const std::string& suffix) {
  const std::string text = lower(p.string());
  const std::string end = lower(suffix);
  // The length test comes first because the unsigned subtraction would wrap for a suffix longer
  // than the path.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The match must also begin at the start of a component: a.jpg fits images/a.jpg but not
// images/ba.jpg. Lower-casing works byte by byte and keeps lengths, so the position is valid in
// the original text.
bool endsWithPathComponent(const fs::path& p, const std::string& suffix) {
  if (!endsWithPath(p, suffix)) return false;
  const std::string text = p.string();
  return text.size() == suffix.size() || text[text.size() - suffix.size() - 1] == '/';
}

// Gives the lower-case path below root with a leading slash, so that a search for /masks/ also
// finds a masks folder at the top: root /d/set and /d/set/Masks/A.png give /masks/a.png. Folders
// above root play no part, unless root is empty or p lies outside it; then the whole path is used.
std::string relativeKey(const fs::path& p, const fs::path& root) {
  if (root.empty()) return lower(p.string());
  const fs::path base = root.has_filename() ? root : root.parent_path();  // "data/" is "data"
  const fs::path rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return lower(p.string());
  std::string key = "/";  // appended: GCC 12 at -O3 takes `"/" + std::string&&` for an overlapping copy
  key += lower(rel.generic_string());
  return key;
}

// Lists the regular files below root; a root that is itself a file is returned alone and
// unfiltered. The two optional lists receive the folder links that were not followed, and the
// folders and other entries that are not regular files, which loadColmap uses to word its
// warnings.
std::vector<fs::path> scanDatasetFiles(const fs::path& root, std::vector<std::string>* warnings,
                                       std::vector<fs::path>* notRegular) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    files.push_back(root);
    return files;
  }
  auto keep = [&root](const fs::path& p) {
    const std::string name = lower(p.filename().string());
    const std::string key = relativeKey(p, root);
    return !contains(name, "orvane_") && !contains(key, "_exports/") && !contains(key, "/exports/");
  };
  // Device and inode identify a folder whatever path leads to it. The root goes in first, so a
  // link back to it counts as visited and the walk cannot run in circles.
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  const fs::path canonicalRoot = fs::canonical(root, ec);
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
      // A folder named like a picture is named for what it is, not as missing.
      if (notRegular && keep(p)) notRegular->push_back(p);
      // A directory reached a second time (through a link) is not entered again.
      if (!visited.insert({st.st_dev, st.st_ino}).second) {
        // The iterator descends on its next increment unless told otherwise here.
        it.disable_recursion_pending();
        continue;
      }
      std::error_code linkError;
      if (it->is_symlink(linkError)) {
        const fs::path target = fs::canonical(p, linkError);
        const char* reason = linkError ? "it cannot be resolved" : forbiddenLinkTarget(target, canonicalRoot);
        if (reason) {
          it.disable_recursion_pending();
          if (warnings) warnings->push_back("Not following the folder link " + messageText(p) + ": " + reason);
        }
      }
    } else if (S_ISREG(st.st_mode) && keep(p)) {
      files.push_back(p);
    } else if (notRegular && !S_ISREG(st.st_mode) && keep(p)) {
      // A regular file that keep refused also reaches this branch, hence the second S_ISREG test.
      notRegular->push_back(p);
    }
  }
  // Directory iteration has no defined order; sorting makes the first-match searches and the
  // choice of PLY repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Takes the first listed file below a masks folder whose name fits the picture, ignoring case. For
// images/a.jpg that is masks/a.png (same stem), masks/a.jpg.png (its stem is the whole picture
// name) or masks/a.mask.png.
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

// A missing or zero step counts as 1. Of 10 views, a step of 3 keeps 0, 3, 6 and 9, and a
// maxFrames of 2 stops after view 3.
std::vector<SceneView> subsampleFrames(std::vector<SceneView> views, const LoadConfig& config) {
  const size_t step = config.subsampleFrames && *config.subsampleFrames > 0 ? *config.subsampleFrames : 1;
  std::vector<SceneView> taken;
  for (size_t i = 0; i < views.size(); i += step) {
    taken.push_back(std::move(views[i]));
    if (config.maxFrames && taken.size() >= *config.maxFrames) break;
  }
  return taken;
}

// Views whose index is a multiple of evalSplitEvery go to evaluation: of 10 views, a value of 4
// sends 0, 4 and 8. A value of 1 leaves nothing for training, which loadDataset refuses.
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
  return readDatasetFile(path, kTransformsFileLimit, "File");
}

// Joins name to folder, or gives none when name has a root or the normalised result falls outside
// root. With root /d/set and folder /d/set/a, ../b.png is accepted, while ../../b.png comes to
// /d/b.png and is refused. Only the path text is examined, so the file need not exist.
std::optional<fs::path> pathInsideDataset(const fs::path& folder, const std::string& name, const fs::path& root) {
  const fs::path given(name);
  if (given.has_root_path()) return std::nullopt;
  const fs::path joined = (folder / given).lexically_normal();
  const fs::path rel = joined.lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return folder / given;
}

namespace {

// The warning for a picture found only as an entry that is no regular file, named for what it is:
// "Skipped image that is a folder: NAME".
std::string skippedNotAFile(const fs::path& entry, const std::string& name) {
  struct stat st {};
  // An empty kind, as after a failed stat, selects the general wording below.
  const std::string_view what =
      ::stat(entry.c_str(), &st) == 0 ? imagedecode::fileKindName(st.st_mode) : std::string_view();
  return (what.empty() ? std::string("Skipped image that is not a regular file: ")
                       : "Skipped image that is " + std::string(what) + ": ") +
         messageText(name);
}

}  // namespace

Dataset loadColmap(const fs::path& datasetPath, const std::vector<fs::path>& files, const LoadConfig& config,
                   const std::vector<fs::path>& notRegular) {
  const fs::path root = fs::is_directory(datasetPath) ? datasetPath : datasetPath.parent_path();
  std::optional<fs::path> camerasFile = firstEndingWith(files, "cameras.bin");
  // The form of the cameras file decides that of the other two: once cameras.bin is found,
  // images.txt and points3D.txt are not considered.
  const bool binary = camerasFile.has_value();
  if (!camerasFile) camerasFile = firstEndingWith(files, "cameras.txt");
  if (!camerasFile) throw std::runtime_error("COLMAP cameras file not found");

  Dataset dataset;
  const ColmapCameras cameras = readingFile(*camerasFile, kCamerasKind, [&] {
    const std::string bytes = readDatasetFile(*camerasFile, kColmapCamerasFileLimit, kCamerasKind);
    return binary ? readCamerasBinary(bytes) : readCamerasText(bytes);
  });
  const std::optional<fs::path> imagesFile = firstEndingWith(files, binary ? "images.bin" : "images.txt");
  if (!imagesFile) throw std::runtime_error("COLMAP images file not found");
  std::vector<ColmapImage> images = readingFile(*imagesFile, kImagesKind, [&] {
    DatasetFile file(*imagesFile, kColmapModelFileLimit, kImagesKind);
    return binary ? readImagesBinaryFile(file) : readImagesText(file.readRest());
  });
  // Subsampling and the evaluation split go by position, so the order is fixed by name and not by
  // the images file. Names compare byte by byte (img10 before img2), and equal names keep their
  // file order.
  std::stable_sort(images.begin(), images.end(),
                   [](const ColmapImage& a, const ColmapImage& b) { return a.name < b.name; });

  std::vector<SceneView> views;
  for (const ColmapImage& image : images) {
    const auto camera = cameras.find(image.cameraId);
    if (camera == cameras.end()) {
      dataset.warnings.push_back("Image references missing camera: " + messageText(image.name));
      continue;
    }
    std::optional<fs::path> file;
    // Masks are left out because masks/a.jpg would match the name a.jpg as well. If several
    // folders hold the name, the first in path order wins.
    for (const fs::path& f : files) {
      if (!contains(relativeKey(f, root), "/masks/") && endsWithPathComponent(f, image.name)) {
        file = f;
        break;
      }
    }
    if (!file) {
      const auto elsewise = std::find_if(notRegular.begin(), notRegular.end(), [&](const fs::path& f) {
        return endsWithPathComponent(f, image.name);
      });
      dataset.warnings.push_back(elsewise == notRegular.end() ? "Skipped missing image: " + messageText(image.name)
                                                              : skippedNotAFile(*elsewise, image.name));
      continue;
    }
    SceneView view;
    view.image.image = *file;
    view.image.mask = findMask(files, *file, root);
    view.image.maxResolution = config.maxResolution;
    view.image.alphaMode =
        config.alphaMode.value_or(view.image.mask ? AlphaMode::masked : AlphaMode::transparent);
    view.image.scale = 1.0f;
    // A camera with too few parameters throws here and ends the load, but only if a picture found
    // on disk uses it.
    view.camera = cameraFromColmap(camera->second, image);
    views.push_back(std::move(view));
  }
  // Skipped pictures are already gone and take no place in the count. The split then counts what
  // subsampling left: if that is views 0, 3, 6 and 9, a split of 2 sends 0 and 6 to evaluation.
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
    dataset.points = readingFile(*pointsFile, kPointsKind, [&] {
      DatasetFile file(*pointsFile, kColmapModelFileLimit, kPointsKind);
      return binary ? readPointsBinaryFile(file, step) : readPointsText(file.readRest(), step);
    });
    if (dataset.points->nonFiniteDropped > 0) {
      dataset.warnings.push_back("Dropped " + std::to_string(dataset.points->nonFiniteDropped) +
                                 " COLMAP points whose coordinates are not finite");
    }
  }
  dataset.name = datasetNameFromSource(datasetPath);
  return dataset;
}

Dataset loadDataset(const fs::path& datasetPath, const LoadConfig& config, std::ostream& lines) {
  std::error_code ec;
  // The result is also false when the path cannot be examined, for example for lack of permission;
  // the message then carries the system's reason.
  if (!fs::exists(datasetPath, ec)) {
    throw std::runtime_error("Source does not exist: " + messageText(datasetPath) +
                             (ec && ec != std::errc::no_such_file_or_directory ? " (" + ec.message() + ")" : ""));
  }
  std::vector<std::string> scanWarnings;
  std::vector<fs::path> notRegular;
  const std::vector<fs::path> files = scanDatasetFiles(datasetPath, &scanWarnings, &notRegular);
  if (files.empty()) throw std::runtime_error("No files found in source: " + messageText(datasetPath));

  // The dataset's own PLY, which replaces any model a Nerfstudio file names: init.ply, else the
  // last in path order.
  std::optional<fs::path> chosen;
  for (const fs::path& f : files) {
    if (lower(f.extension().string()) != ".ply") continue;
    // A later .ply replaces the current one until an init.ply is held: a.ply, init.ply, z.ply ends
    // on init.ply, and of two init.ply files the first stays.
    if (!chosen || lower(chosen->filename().string()) != "init.ply") chosen = f;
  }

  Dataset dataset;
  if (firstEndingWith(files, "cameras.bin") || firstEndingWith(files, "cameras.txt")) {
    dataset = loadColmap(datasetPath, files, config, notRegular);
  } else if (firstEndingWith(files, "transforms.json") || firstEndingWith(files, "transforms_train.json")) {
    dataset = loadNerfstudio(datasetPath, files, config, chosen);
  } else {
    throw std::runtime_error("Format not recognized: expected COLMAP or Nerfstudio dataset");
  }
  // The loader's result replaces the whole dataset, so the scan's warnings wait until now and go
  // ahead of the loader's own.
  dataset.warnings.insert(dataset.warnings.begin(), scanWarnings.begin(), scanWarnings.end());

  if (chosen) {
    writeLine(lines, InitPlyEvent{chosen->native()});
    uint64_t dropped = 0;
    dataset.initSplats = loadSplatFromPly(*chosen, config.subsamplePoints, &dropped);
    if (dropped > 0) {
      dataset.warnings.push_back("Dropped " + std::to_string(dropped) + " splats of the init PLY whose values are not finite");
    }
  } else if (dataset.points) {
    // There are three floats per point, so 180 values report 60 points. With a PLY chosen this
    // event is not written, even if sparse points were read.
    writeLine(lines, ColmapPointsEvent{dataset.points->xyz.size() / 3});
  }
  if (dataset.train.views.empty()) throw std::runtime_error("Dataset has no training views");
  return dataset;
}

}  // namespace orvane
