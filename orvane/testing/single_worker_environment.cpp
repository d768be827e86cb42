/*
 * Copies this process's environment, leaving out any existing PoCL thread limit, then appends the
 * limit of one, so that name occurs exactly once.
 */
#include "orvane/testing/single_worker_environment.h"

#include <string_view>

extern char** environ;

namespace orvane::testing {

std::vector<std::string> singleWorkerEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("POCL_MAX_PTHREAD_COUNT=")) continue;
    entries.emplace_back(*entry);
  }
  entries.emplace_back("POCL_MAX_PTHREAD_COUNT=1");
  return entries;
}

}  // namespace orvane::testing
