// One decode as a program makes it, for /usr/bin/time to measure (bench/image-budget/run):
//
//   image_budget_bench scans FILE W H SCANS    writes a progressive grey JPEG of SCANS scans
//   image_budget_bench webp FILE W H           writes a 32-byte lossless WebP of W x H, one colour
//   image_budget_bench size FILE               the app's size reader
//   image_budget_bench upright FILE            the app's upright decode (EXIF orientation applied)
//   image_budget_bench straight FILE           the app's straight decode
//   image_budget_bench trainer FILE...         the trainer's loads at --max-resolution 1920, each
//                                              on its own thread at once (the prefetch and the loop)
//
// Prints the size decoded or the refusal, and the seconds it took.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_size.h"
#include "app/platform/image/solid_webp.h"
#include "orvane/data/image_io.h"
#include "platform/image-decode/image_oddities.h"

namespace {

template <typename Work>
int timed(const char* what, Work work) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  std::string answer;
  try {
    answer = work();
  } catch (const std::exception& error) {
    answer = std::string("refused: ") + error.what();
    status = 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %s (%.2f s)\n", what, answer.c_str(), seconds);
  return status;
}

std::string sizeText(long long width, long long height) { return std::to_string(width) + " x " + std::to_string(height); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "scans" && args.size() == 5) {
    const std::string bytes = imagedecode::testing::jpegOfScans(static_cast<std::uint32_t>(std::stoul(args[2])),
                                                                static_cast<std::uint32_t>(std::stoul(args[3])),
                                                                std::stoi(args[4]));
    std::ofstream(args[1], std::ios::binary) << bytes;
    return 0;
  }
  if (args.size() == 4 && args[0] == "webp") {
    const std::vector<std::uint8_t> bytes =
        nimbrel::image::solidLosslessWebP(std::stoi(args[2]), std::stoi(args[3]), {10, 20, 30, 255});
    std::ofstream(args[1], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    return 0;
  }
  if (args.size() == 2 && args[0] == "size") {
    return timed("size", [&] {
      const nimbrel::image::ImageSize size = nimbrel::image::readImageSize(args[1]);
      return sizeText(size.width, size.height);
    });
  }
  if (args.size() == 2 && (args[0] == "upright" || args[0] == "straight")) {
    return timed(args[0].c_str(), [&] {
      const nimbrel::image::Image image = args[0] == "upright" ? nimbrel::image::decodeImageOriented(args[1])
                                                                : nimbrel::image::decodeImageStraight(args[1]);
      return sizeText(image.width, image.height);
    });
  }
  if (args.size() >= 2 && args[0] == "trainer") {
    std::vector<int> status(args.size() - 1);
    std::vector<std::thread> loads;
    for (std::size_t i = 1; i < args.size(); ++i) {
      loads.emplace_back([&, i] {
        status[i - 1] = timed(args[i].c_str(), [&] {
          const orvane::Image image = orvane::loadImageRgba(args[i], 1920, 1.0f);
          return sizeText(image.width, image.height);
        });
      });
    }
    for (std::thread& load : loads) load.join();
    for (const int s : status) {
      if (s != 0) return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: image_budget_bench scans FILE W H SCANS | size FILE | upright FILE | straight FILE | trainer FILE...\n");
  return 2;
}
