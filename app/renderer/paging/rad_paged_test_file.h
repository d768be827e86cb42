// Test support: RAD files laid out for paging (chunks of 65,536 splats with a tree), made once per
// shape because encoding a few hundred thousand splats takes a moment.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "app/rad/rad_test_file.h"
#include "app/renderer/paging/rad_paged_state.h"

namespace nimbrel::testing {

// `chunks` chunks, the last one holding 300 splats; node i's children are 2i + 1 and 2i + 2.
inline const std::vector<std::uint8_t>& pagedRADFile(int chunks, int shDegree) {
  static std::map<std::pair<int, int>, std::vector<std::uint8_t>> files;
  auto& bytes = files[{chunks, shDegree}];
  if (bytes.empty()) {
    const RADTestSplats splats = makeTestSplats((chunks - 1) * kRADPageSplats + 300, shDegree, true, 11);
    bytes = assembleRADFile(makeTestFile(splats, kRADPageSplats));
  }
  return bytes;
}

}  // namespace nimbrel::testing
