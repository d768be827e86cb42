// The joined kernel file: self-contained, the right pragma, and exactly the engine's kernel table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/engine/kernel_table.h"

namespace orvane {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(KernelSet, JoinedFileDefinesExactlyTheTableInOrder) {
  const std::string text = readFile(ORVANE_KERNEL_FILE);
  ASSERT_FALSE(text.empty()) << ORVANE_KERNEL_FILE;
  std::vector<std::string> names;
  const std::regex kernel(R"(__kernel\s+void\s+(\w+)\s*\()");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kernel); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  std::vector<std::string> expected;
  for (const KernelEntry& entry : kKernelTable) expected.push_back(entry.name);
  EXPECT_EQ(names, expected);
}

TEST(KernelSet, SelfContainedWithoutContractionOrVectorRecords) {
  const std::string text = readFile(ORVANE_KERNEL_FILE);
  EXPECT_EQ(text.find("#include"), std::string::npos);
  EXPECT_EQ(text.find("fast-relaxed"), std::string::npos);
  // The pragma comes before any code.
  const auto pragma = text.find("#pragma OPENCL FP_CONTRACT OFF");
  ASSERT_NE(pragma, std::string::npos);
  EXPECT_LT(pragma, text.find("typedef"));
  // Shared records hold no 3-vectors (16 bytes in OpenCL C, 12 in C++).
  const std::string records = text.substr(0, text.find("// ---- "));
  EXPECT_EQ(records.find("float3"), std::string::npos);
  EXPECT_EQ(records.find("uint3"), std::string::npos);
}

}  // namespace
}  // namespace orvane
