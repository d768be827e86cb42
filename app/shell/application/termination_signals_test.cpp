#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "app/shell/shell_test_support.h"
#include "app/shell/application/termination_signals.h"

namespace nimbrel::shell {
namespace {

TEST(TerminationSignals, ReachTheEventLoopAsCallsUntilTheTokenGoes) {
  std::vector<int> received;
  {
    auto token = handleTerminationSignals([&](int signal) { received.push_back(signal); });
    ASSERT_NE(token, nullptr);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    testing::settle();
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGHUP}));
  }
  // The default handling is back (checked without raising, which would end the test).
  struct sigaction current = {};
  ::sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace nimbrel::shell
