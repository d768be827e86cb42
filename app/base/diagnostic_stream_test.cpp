/*
 * Checks that text streamed in pieces reaches the sink as whole lines. Two tests collect the lines
 * through a scoped sink, and the one between them captures the process's own outputs with no sink
 * installed. The main thread's stream outlives a test, so the tests that write on it end with a
 * break and leave nothing pending for the next.
 */
#include "app/base/diagnostic_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/base/diagnostics.h"

namespace nimbrel::base {
namespace {

TEST(DiagnosticStream, EachLineWrittenInPiecesArrivesWholeAndFlushesDoNotCutIt) {
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  diagnosticStream() << "kept " << 3 << " of " << 5 << std::flush << " splats" << std::endl;
  diagnosticStream() << "no break yet";
  EXPECT_EQ(lines, (std::vector<std::string>{"kept 3 of 5 splats"}));
  // The first break ends the pending text, the second closes an empty line, the third sends the
  // last one.
  diagnosticStream() << "\n\nlast\n";
  EXPECT_EQ(lines, (std::vector<std::string>{"kept 3 of 5 splats", "no break yet", "", "last"}));
}

TEST(DiagnosticStream, NothingReachesStandardOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  diagnosticStream() << "dropped " << 2 << " splats\n";
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "dropped 2 splats\n");
  EXPECT_EQ(out, "");
}

TEST(DiagnosticStream, LinesWrittenInPiecesOnSeveralThreadsDoNotMixAndAnEndingThreadSendsItsRest) {
  std::vector<std::string> lines;  // written only inside the sink, which runs under its lock
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) diagnosticStream() << "thread " << t << ' ' << "line" << '\n';
      // Without a break this text leaves when the thread's buffer is destroyed, before join
      // returns.
      diagnosticStream() << "rest of " << t;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each of the 4 threads sends 200 lines and one rest: 4 * 201 = 804.
  ASSERT_EQ(lines.size(), 804u);
  int rests = 0;
  for (const std::string& line : lines) {
    if (line.rfind("rest of ", 0) == 0) {
      ++rests;
      continue;
    }
    ASSERT_EQ(line.size(), std::string("thread 0 line").size()) << line;
    EXPECT_EQ(line.substr(0, 7), "thread ") << line;
    EXPECT_EQ(line.substr(8), " line") << line;
  }
  EXPECT_EQ(rests, 4);
}

}  // namespace
}  // namespace nimbrel::base
