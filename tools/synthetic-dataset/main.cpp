// Writes the synthetic test scene in its three dataset forms.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "orvane/testing/synthetic_dataset.h"

// Parses the command line into scene options, builds the scene in memory, then writes it under the
// output directory. An empty `out` doubles as the error flag: parse failures clear it and leave
// the loop, so one check afterwards prints the usage and returns 2. Exceptions while building or
// writing return 1 instead.
int main(int argc, char** argv) {
  synthetic::Options options;
  std::string out;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--masks") {
        options.masks = true;
      } else if (arg == "--views" && i + 1 < argc) {
        options.views = static_cast<uint32_t>(std::stoul(argv[++i]));
      } else if (arg == "--points" && i + 1 < argc) {
        options.points = static_cast<uint32_t>(std::stoul(argv[++i]));
      } else if (arg == "--size" && i + 1 < argc) {
        // WxH; the focal length follows the width so the views frame the scene as at the default size.
        const std::string size = argv[++i];
        const std::size_t x = size.find('x');
        // Clearing `out` discards a directory given earlier, and the break keeps a later argument
        // from setting it again.
        if (x == std::string::npos) {
          out.clear();
          break;
        }
        options.width = static_cast<uint32_t>(std::stoul(size.substr(0, x)));
        options.height = static_cast<uint32_t>(std::stoul(size.substr(x + 1)));
        // Scaling starts from the default focal length, not the current one, so repeating --size
        // does not compound; twice the default width gives twice the default focal length.
        options.focal = synthetic::Options{}.focal * options.width / synthetic::Options{}.width;
      } else if (arg == "--seed" && i + 1 < argc) {
        options.seed = static_cast<uint32_t>(std::stoul(argv[++i]));
      } else if (out.empty() && arg.rfind("--", 0) != 0) {
        // Only the first positional argument lands here; a second one, an unknown option or a
        // trailing option without its value falls to the branch below.
        out = arg;
      } else {
        out.clear();
        break;
      }
    }
  } catch (const std::exception&) {
    out.clear();  // a number that does not parse
  }
  // Zero parses without an exception, so it needs its own check.
  if (options.width == 0 || options.height == 0) out.clear();
  if (out.empty()) {
    std::fprintf(stderr,
                 "usage: synthetic-dataset OUT_DIR [--masks] [--views N] [--points N] [--seed N] [--size WxH]\n"
                 "writes OUT_DIR/colmap-binary, OUT_DIR/colmap-text and OUT_DIR/nerfstudio\n");
    return 2;
  }
  try {
    const synthetic::Scene scene = synthetic::makeScene(options);
    synthetic::writeAll(scene, out);
    std::printf("%zu views, %zu points written to %s\n", scene.views.size(), scene.points.size(), out.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
