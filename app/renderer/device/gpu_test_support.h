// Test fixture for the renderer's GPU passes: the app's shader library on the default OpenCL
// device (PoCL here), one renderer queue with its completion thread, and buffer helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/renderer/device/gpu_queue.h"
#include "app/shaders/shader_library.h"
#include "app/tasks/serial_queue.h"
#include "platform/compute/buffer.h"

namespace nimbrel::testing {

class GpuTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  void SetUp() override;

  template <typename T>
  compute::Buffer upload(const std::vector<T>& values) {
    compute::Buffer buffer = makeReadyBuffer(library->context(), std::max<std::size_t>(1, values.size()) * sizeof(T));
    queue->write(buffer, values.data(), values.size() * sizeof(T));
    return buffer;
  }
  template <typename T>
  std::vector<T> download(const compute::Buffer& buffer, std::size_t count) {
    std::vector<T> values(count);
    queue->read(buffer, values.data(), count * sizeof(T));
    return values;
  }

  const ShaderLibrary* library = nullptr;
  std::shared_ptr<tasks::SerialQueue> completionThread;
  std::unique_ptr<GpuQueue> queue;
};

// The text of a file of the source tree (a kernel file, for libraries built from parts).
std::string sourceFile(const std::string& pathFromTop);

}  // namespace nimbrel::testing
