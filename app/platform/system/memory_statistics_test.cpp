#include "app/platform/system/memory_statistics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace nimbrel {
namespace {

TEST(MemInfo, SumsMemFreeAndInactiveInBytes) {
  const char* text =
      "MemTotal:       32768000 kB\n"
      "MemFree:        22815912 kB\n"
      "MemAvailable:   30000000 kB\n"
      "Active:          5000000 kB\n"
      "Inactive:        1021780 kB\n"
      "Inactive(anon):   100000 kB\n";
  EXPECT_EQ(parseMemInfoFreeAndInactiveBytes(text), (22815912ull + 1021780ull) * 1024ull);
}

TEST(MemInfo, MissingOrMalformedFieldsGiveNothing) {
  const char* cases[] = {
      "",
      "MemFree: 10 kB\n",                        // no Inactive
      "Inactive: 10 kB\n",                       // no MemFree
      "MemFree: kB\nInactive: 10 kB\n",          // no digits
      "MemFree: 10 MB\nInactive: 10 kB\n",       // unknown unit
      "MemFree: 99999999999999999999 kB\nInactive: 1 kB\n",  // does not fit
      "Inactive(anon): 5 kB\nMemFree: 10 kB\n",  // only a longer name that starts alike
  };
  for (const char* text : cases) {
    EXPECT_EQ(parseMemInfoFreeAndInactiveBytes(text), std::nullopt) << text;
  }
}

TEST(MemInfo, TheRunningMachineAnswers) {
  const MemoryStatisticsSource source = systemMemoryStatistics();
  EXPECT_GT(source.physicalMemoryBytes(), 0u);
  const auto freeAndInactive = source.freeAndInactiveBytes();
  ASSERT_TRUE(freeAndInactive.has_value());
  EXPECT_GT(*freeAndInactive, 0u);
}

TEST(MemInfo, TheAddressSpaceLimitIsWhatIsLeftUnderIt) {
  // Without a limit there is nothing to report; with one, what is left is the limit less what
  // the process already maps. Set in a child so this test program keeps its own address space.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const MemoryStatisticsSource source = systemMemoryStatistics();
    rlimit current{};
    if (getrlimit(RLIMIT_AS, &current) != 0) _exit(10);
    if (current.rlim_cur == RLIM_INFINITY && source.addressSpaceLeftBytes()) _exit(11);
    // One GiB above the mapped size; the reading itself maps little.
    std::uint64_t mapped = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      unsigned long long pages = 0;
      if (std::fscanf(f, "%llu", &pages) == 1) mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
      std::fclose(f);
    }
    if (mapped == 0) _exit(12);
    const std::uint64_t gib = std::uint64_t{1} << 30;
    const rlimit limited{mapped + gib, current.rlim_max};
    if (setrlimit(RLIMIT_AS, &limited) != 0) _exit(13);
    const auto left = source.addressSpaceLeftBytes();
    if (!left) _exit(14);
    if (*left > gib || *left < gib - (std::uint64_t{64} << 20)) _exit(15);
    // The budget follows the limit even on a machine with far more free memory.
    if (systemMemoryBudgetBytes() > gib) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MemoryBudget, TheSmallestFigureDecides) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  struct Case {
    std::optional<std::uint64_t> freeAndInactive;
    std::optional<std::uint64_t> addressSpaceLeft;
    bool hasAddressSpaceFigure;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {8 * GiB, std::nullopt, false, static_cast<std::uint64_t>(0.85 * 8 * GiB)},
      {std::nullopt, std::nullopt, false, static_cast<std::uint64_t>(0.7 * 16 * GiB)},  // physical only
      {20 * GiB, std::nullopt, true, static_cast<std::uint64_t>(0.7 * 16 * GiB)},       // physical lower
      {8 * GiB, 2 * GiB, true, static_cast<std::uint64_t>(0.85 * 2 * GiB)},             // ulimit -v
      {std::nullopt, 4 * GiB, true, static_cast<std::uint64_t>(0.85 * 4 * GiB)},
      {8 * GiB, 0, true, 0},
  };
  for (const Case& c : cases) {
    MemoryStatisticsSource source;
    source.physicalMemoryBytes = [] { return 16 * GiB; };
    source.freeAndInactiveBytes = [&c] { return c.freeAndInactive; };
    if (c.hasAddressSpaceFigure) source.addressSpaceLeftBytes = [&c] { return c.addressSpaceLeft; };
    EXPECT_EQ(memoryBudgetBytes(source), c.budget);
  }
}

}  // namespace
}  // namespace nimbrel
