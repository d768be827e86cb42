// Shared by the COLMAP tests: the committed help texts and fake `colmap` executables.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "app/platform/process/test_scripts.h"

namespace nimbrel::colmap::testing {

using process::testing::readText;
using process::testing::ScratchFolder;

inline std::filesystem::path helpFixture(const std::string& version, const std::string& name) {
  return std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/colmap/testdata" / ("colmap-" + version) /
         (name + ".txt");
}

inline std::string helpText(const std::string& version, const std::string& name) {
  return readText(helpFixture(version, name));
}

}  // namespace nimbrel::colmap::testing
