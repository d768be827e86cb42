// libFuzzer target for the Nerfstudio transforms reader: the JSON reader, then the frames in a
// folder that holds one image, "a.png". Any bytes give views or a message, never a crash, a view
// whose camera breaks the camera rule, or an image outside the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/data/camera_check.h"
#include "orvane/data/dataset.h"
#include "orvane/data/json.h"
#include "orvane/data/nerfstudio.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path root;
  std::vector<fs::path> files;
};

const Folder& folder() {
  static const Folder made = [] {
    char pattern[] = "/tmp/orvane-nerfstudio-fuzz-XXXXXX";
    Folder f;
    f.root = ::mkdtemp(pattern);
    // The 4 x 4 PNG header: the size probe answers from it alone.
    const std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x04\0\0\0\x04\x08\x06\0\0\0\0\0\0\0", 33);
    std::ofstream(f.root / "a.png", std::ios::binary) << png;
    f.files = orvane::scanDatasetFiles(f.root);
    std::atexit([] { fs::remove_all(folder().root); });
    return f;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  orvane::json::Value root;
  try {
    root = orvane::json::parse(bytes);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const Folder& f = folder();
  std::vector<std::string> warnings;
  try {
    const std::vector<orvane::SceneView> views =
        orvane::readNerfFrames(root, f.root / "transforms.json", f.files, {}, warnings, f.root);
    for (const orvane::SceneView& view : views) {
      orvane::requireUsableCamera(view.camera, view.image.name());
      const fs::path rel = view.image.image.lexically_normal().lexically_relative(f.root);
      if (rel.empty() || *rel.begin() == "..") __builtin_trap();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
