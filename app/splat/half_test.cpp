#include "app/splat/half.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>
#include <vector>

namespace nimbrel {
namespace {

// The compiler's own _Float16 conversions are the reference. Clang before 15 has no _Float16 on
// x86 (the sanitized build uses clang): there the comparisons are left out, and the GCC build
// runs them.
#ifdef __FLT16_MAX__
std::uint16_t compilerHalfBits(float value) {
  const _Float16 h = static_cast<_Float16>(value);
  std::uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

float compilerHalfToFloat(std::uint16_t bits) {
  _Float16 h;
  std::memcpy(&h, &bits, sizeof h);
  return static_cast<float>(h);
}

// The compiler converts in software unless it may use the F16C instructions; both give the
// same bits, but only the hardware one is fast enough to check every float in about a second.
__attribute__((target("f16c"))) std::uint16_t compilerHalfBitsF16C(float value) {
  const _Float16 h = static_cast<_Float16>(value);
  std::uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

using BitsPredicate = bool (*)(std::uint32_t);

__attribute__((target("f16c"))) bool matchesF16C(std::uint32_t bits) {
  const float value = std::bit_cast<float>(bits);
  return floatToHalf(value) == compilerHalfBitsF16C(value);
}

bool matchesSoftware(std::uint32_t bits) {
  const float value = std::bit_cast<float>(bits);
  return floatToHalf(value) == compilerHalfBits(value);
}

// Runs `matches` over every bits value that `select(i)` yields for i in [0, count), split over
// the machine's threads; returns one mismatch per thread that found one.
template <typename Select>
std::vector<std::uint32_t> mismatches(std::uint64_t count, Select select, BitsPredicate matches) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  std::vector<std::uint32_t> firstMismatch(threads, 0);
  std::vector<char> found(threads, 0);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::uint64_t begin = count * t / threads;
      const std::uint64_t end = count * (t + 1) / threads;
      for (std::uint64_t i = begin; i < end; ++i) {
        const std::uint32_t bits = select(i);
        if (!matches(bits)) {
          firstMismatch[t] = bits;
          found[t] = 1;
          return;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::vector<std::uint32_t> result;
  for (unsigned t = 0; t < threads; ++t) {
    if (found[t]) result.push_back(firstMismatch[t]);
  }
  return result;
}

std::vector<std::uint32_t> narrowingMismatches() {
  if (__builtin_cpu_supports("f16c")) {
    return mismatches(
        std::uint64_t{1} << 32, [](std::uint64_t i) { return static_cast<std::uint32_t>(i); },
        matchesF16C);
  }
  // Without F16C the software conversion is too slow for all 2^32 floats. The rounding of a
  // normal half depends only on the 13 dropped bits, so every sign, exponent and kept mantissa is
  // paired with the dropped-bit patterns that decide it (zero, one, just below, at and just above
  // the tie, all ones); the subnormal range, where the dropped width varies, is covered whole.
  std::vector<std::uint32_t> found = mismatches(
      std::uint64_t{1} << 22,
      [](std::uint64_t i) {
        static constexpr std::uint32_t low[8] = {0x0000, 0x0001, 0x0FFF, 0x1000,
                                                 0x1001, 0x17FF, 0x1800, 0x1FFF};
        return static_cast<std::uint32_t>(((i >> 3) << 13) | low[i & 7]);
      },
      matchesSoftware);
  const std::uint64_t subnormalSpan = 0x38800000u - 0x33000000u;
  for (std::uint32_t sign : {0u, 0x80000000u}) {
    const auto more = mismatches(
        subnormalSpan,
        [sign](std::uint64_t i) { return sign | static_cast<std::uint32_t>(0x33000000u + i); },
        matchesSoftware);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

TEST(Half, EveryHalfWidensLikeTheCompiler) {
  for (std::uint32_t bits = 0; bits <= 0xFFFFu; ++bits) {
    const auto h = static_cast<std::uint16_t>(bits);
    const float expected = compilerHalfToFloat(h);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(halfToFloat(h)), std::bit_cast<std::uint32_t>(expected))
        << std::hex << "half 0x" << bits;
  }
}

TEST(Half, EveryFloatNarrowsLikeTheCompiler) {
  for (std::uint32_t bits : narrowingMismatches()) {
    const float value = std::bit_cast<float>(bits);
    ADD_FAILURE() << std::hex << "float 0x" << bits << " gives 0x" << floatToHalf(value)
                  << ", compiler 0x" << compilerHalfBits(value);
  }
}
#endif

TEST(Half, BoundaryValues) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},                              // largest half
      {65519.99f, 0x7BFF},                             // just under the tie to infinity
      {65520.0f, 0x7C00},                              // tie rounds to even: infinity
      {std::bit_cast<float>(0x33000000u), 0x0000},     // 2^-25: tie to zero
      {std::bit_cast<float>(0x33000001u), 0x0001},     // just above: smallest subnormal
      {std::bit_cast<float>(0x33C00000u), 0x0002},     // 1.5 x 2^-24: tie rounds up to even 2
      {std::bit_cast<float>(0x38800000u), 0x0400},     // 2^-14: smallest normal
      {std::bit_cast<float>(0x387FF000u), 0x0400},     // rounds up out of the subnormals
      {1.0f + 1.0f / 2048.0f, 0x3C00},                 // tie at 1 + half ulp: to even
      {1.0f + 3.0f / 2048.0f, 0x3C02},                 // tie: to even (up)
      {-2.0f, 0xC000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
  }
}

}  // namespace
}  // namespace nimbrel
