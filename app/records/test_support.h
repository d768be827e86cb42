// Helpers for the records tests (and the libraries above that reuse them): a fresh temporary
// folder per test and small file helpers, from app/base's test support.
#pragma once

#include "app/base/test_support.h"

namespace nimbrel::records::testing {

using base::testing::readText;
using base::testing::TemporaryFolder;
using base::testing::writeText;

}  // namespace nimbrel::records::testing
