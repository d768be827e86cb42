// For the tests of every road into the image decoder (the image layer's own, the splat archives',
// the masks', the COLMAP mask staging): the files of testdata/hostile-images, whose README says
// what each is. Byte strings that readers of the system's image libraries other than those of JPEG,
// PNG, WebP and HEIF claim, under the names and behind the headers of formats the app takes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace nimbrel::image::testing {

inline std::vector<std::filesystem::path> hostileImageFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata/hostile-images")) {
    if (entry.path().extension() != ".py" && entry.path().extension() != ".md") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // The folder's files, as its README lists them: a test over an emptied or thinned folder fails.
  if (files.size() != 15) ADD_FAILURE() << "testdata/hostile-images holds " << files.size() << " files, not 15";
  return files;
}

}  // namespace nimbrel::image::testing
