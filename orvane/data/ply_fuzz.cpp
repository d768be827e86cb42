// libFuzzer target for the trainer's splat PLY reader. Any bytes give splats or a message, never a
// crash, a read past the data, an allocation the data cannot account for, arrays that disagree
// with the splat count, or a value that is not finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "orvane/data/ply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::optional<uint32_t> keepEvery : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
    try {
      uint64_t dropped = 0;
      const orvane::SplatData splats = orvane::loadSplatFromPlyBytes(bytes, keepEvery, &dropped);
      const std::size_t n = splats.count();
      if (splats.transforms.size() != 10 * n || splats.sh.size() != 3 * orvane::shCoefficientCount(splats.shDegree) * n) {
        __builtin_trap();
      }
      for (float v : splats.transforms) {
        if (!std::isfinite(v)) __builtin_trap();
      }
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
