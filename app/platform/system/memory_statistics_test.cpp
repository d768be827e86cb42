#include "app/platform/system/memory_statistics.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel
