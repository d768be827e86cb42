/*
 * Points the shared shader library at its file once per suite, then gives each test its own
 * completion thread and queue. A failed assertion in SetUp keeps the test body from running.
 */
#include "app/renderer/device/gpu_test_support.h"

#include <fstream>
#include <sstream>

namespace nimbrel::testing {

void GpuTest::SetUpTestSuite() { setShaderLibraryPath(APP_SHADER_LIBRARY_FILE); }

void GpuTest::SetUp() {
  library = &ShaderLibrary::shared();
  ASSERT_TRUE(library->hasDevice());
  ASSERT_TRUE(library->isLoaded()) << library->loadError();
  completionThread = std::make_shared<tasks::SerialQueue>();
  queue = std::make_unique<GpuQueue>(library->context(), completionThread);
}

// A file that cannot be opened yields an empty string.
std::string sourceFile(const std::string& pathFromTop) {
  std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/" + pathFromTop, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace nimbrel::testing
