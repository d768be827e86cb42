/*
 * Checks where a diagnostic line ends up: on standard error with no sink installed, in the
 * innermost scoped sink otherwise, and whole when several threads write at once. The sinks append
 * to vectors local to each test, so each sink must be gone before the vector it captures;
 * declaring the vector first ensures that.
 */
#include "app/base/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nimbrel::base {
namespace {

TEST(Diagnostics, WithoutASinkALineGoesToStandardErrorAndNotToStandardOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  writeDiagnostic("dropped 2 splats");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "dropped 2 splats\n");
  EXPECT_EQ(out, "");
}

TEST(Diagnostics, AScopedSinkTakesTheLinesAndPutsTheOneBeforeBack) {
  std::vector<std::string> outer, inner;
  {
    ScopedDiagnosticSink first([&](std::string_view line) { outer.emplace_back(line); });
    writeDiagnostic("a");
    {
      // Replaces the first sink and holds it as the previous one, so "b" reaches the inner vector
      // alone and "c" the outer one again.
      ScopedDiagnosticSink second([&](std::string_view line) { inner.emplace_back(line); });
      writeDiagnostic("b");
    }
    writeDiagnostic("c");
  }
  EXPECT_EQ(outer, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"b"}));
  // Both gone: standard error again.
  ::testing::internal::CaptureStderr();
  writeDiagnostic("d");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "d\n");
}

TEST(Diagnostics, LinesFromSeveralThreadsArriveWhole) {
  std::vector<std::string> lines;  // written only inside the sink, which runs under the lock
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) writeDiagnostic("thread " + std::to_string(t) + " line");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads of 200 lines each; joining them first makes it sound to read the vector without the
  // lock.
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) EXPECT_EQ(line.substr(line.size() - 5), " line") << line;
}

}  // namespace
}  // namespace nimbrel::base
