#include "app/renderer/load/memory_cap.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

struct Machine {
  std::uint64_t physical;
  std::optional<std::uint64_t> freeAndInactive;
  int reads = 0;

  MemoryStatisticsSource source() {
    MemoryStatisticsSource s;
    s.physicalMemoryBytes = [this] {
      ++reads;
      return physical;
    };
    s.freeAndInactiveBytes = [this] {
      ++reads;
      return freeAndInactive;
    };
    return s;
  }
};

TEST(MemoryCap, WorkedExample) {
  // 16 GiB machine, 12 GiB free plus inactive: physical budget 12,025,908,428 bytes, available
  // budget 10,952,166,604 bytes, so 34,225,520 splats at 640 bytes each.
  Machine machine{16 * GiB, 12 * GiB};
  const auto stats = machine.source();
  struct Case {
    std::int64_t requested;
    std::uint64_t bytesPerSplat;
    std::int64_t allowed;
  };
  const Case cases[] = {
      {50'000'000, 0, 34'225'520},
      {30'000'000, 0, 30'000'000},
      {50'000'000, 1000, 13'356'300},
      {1, 0, 1},
      {0, 0, 0},
      {-5, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maxSplatsForAvailableMemory(c.requested, c.bytesPerSplat, stats), c.allowed)
        << c.requested << " " << c.bytesPerSplat;
  }
}

TEST(MemoryCap, RequestedZeroReadsNothing) {
  Machine machine{16 * GiB, 12 * GiB};
  EXPECT_EQ(maxSplatsForAvailableMemory(0, 0, machine.source()), 0);
  EXPECT_EQ(machine.reads, 0);
}

TEST(MemoryCap, UnreadablePageStatisticsFallBackToPhysical) {
  Machine machine{16 * GiB, std::nullopt};
  // 12,025,908,428 / 640 x 2 = 37,580,963.8
  EXPECT_EQ(maxSplatsForAvailableMemory(100'000'000, 0, machine.source()), 37'580'963);
  MemoryStatisticsSource noPageSource = machine.source();
  noPageSource.freeAndInactiveBytes = nullptr;
  EXPECT_EQ(maxSplatsForAvailableMemory(100'000'000, 0, noPageSource), 37'580'963);
}

TEST(MemoryCap, AnAddressSpaceLimitLowersTheBudget) {
  // ulimit -v leaves 4 GiB on a machine with 12 GiB free: 0.85 x 4 GiB / 640 x 2 = 11,408,506.
  Machine machine{16 * GiB, 12 * GiB};
  MemoryStatisticsSource limited = machine.source();
  limited.addressSpaceLeftBytes = [] { return std::optional<std::uint64_t>(4 * GiB); };
  EXPECT_EQ(maxSplatsForAvailableMemory(50'000'000, 0, limited), 11'408'506);
  limited.addressSpaceLeftBytes = [] { return std::optional<std::uint64_t>(); };  // no limit
  EXPECT_EQ(maxSplatsForAvailableMemory(50'000'000, 0, limited), 34'225'520);
}

TEST(MemoryCap, TinyBudgets) {
  // Budget below one splat's estimate: nothing fits.
  Machine starved{16 * GiB, 700};  // 0.85 x 700 = 595 < 640
  EXPECT_EQ(maxSplatsForAvailableMemory(10, 0, starved.source()), 0);
  // Exactly one splat's estimate gives 2 (the multiplier), clamped to what was asked.
  Machine one{16 * GiB, 753};  // 0.85 x 753 = 640.05 -> 640
  EXPECT_EQ(maxSplatsForAvailableMemory(10, 0, one.source()), 2);
  EXPECT_EQ(maxSplatsForAvailableMemory(1, 0, one.source()), 1);
  // A per-splat figure that cannot be added to the estimate fits nothing.
  EXPECT_EQ(maxSplatsForAvailableMemory(10, ~std::uint64_t{0}, one.source()), 0);
}

TEST(MemoryCap, RADCapIsEightyPercentOfPhysicalMemoryAt1236BytesASplat) {
  struct Case {
    std::uint64_t physical;
    std::int64_t cap;
  };
  const Case cases[] = {
      {std::uint64_t{16} << 30, 11'119'656},  // 13,743,895,347 bytes of budget
      {std::uint64_t{8} << 30, 5'559'828},
      {1545, 1},  // a budget of exactly one splat
      {1544, 0},
      {0, 0},  // physical memory that could not be read
  };
  for (const Case& c : cases) EXPECT_EQ(radSplatCap(c.physical), c.cap) << c.physical;
}

}  // namespace
}  // namespace nimbrel
