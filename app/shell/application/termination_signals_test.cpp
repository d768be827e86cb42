#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "app/shell/shell_test_support.h"
#include "app/shell/application/termination_signals.h"

namespace nimbrel::shell {
namespace {

TEST(TerminationSignals, ReachTheEventLoopAsCallsUntilTheTokenGoes) {
  std::vector<int> received;
  struct sigaction before = {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    auto token = handleTerminationSignals([&](int signal) { received.push_back(signal); });
    ASSERT_NE(token, nullptr);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    testing::settle();
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGHUP}));
  }
  // The handling from before is back (checked without raising, which could end the test): the
  // default one, or the OpenCL driver's, which the program set up first.
  struct sigaction current = {};
  ::sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace nimbrel::shell
