// The renderer's pipelines as the library provides them, and host copies into device buffers.
#include "app/renderer/device/renderer_pipelines.h"

#include "app/platform/errors/platform_error.h"
#include "app/renderer/device/buffer_copies.h"
#include "app/renderer/device/gpu_test_support.h"

namespace nimbrel {
namespace {

using PipelinesTest = testing::GpuTest;

TEST_F(PipelinesTest, LodPipelinesTakeWhatTheLibraryHas) {
  LodPipelines pipelines;
  buildLodPipelines(*library, pipelines);
  EXPECT_TRUE(pipelines.radix);
  EXPECT_TRUE(pipelines.genKeysRadixKernel);
  EXPECT_TRUE(pipelines.lodReduceAABBPass1Kernel && pipelines.lodPackBfsKernel);
  EXPECT_TRUE(pipelines.lodTraverseResetKernel && pipelines.lodTraversePrepareIndirectKernel &&
              pipelines.lodTraverseExpandKernel && pipelines.lodTraverseFinalizeIterKernel);
  // A library with the radix functions alone: the LOD functions are skipped without error.
  const ShaderLibrary radixOnly(compute::Context(*library->context().device()),
                                testing::sourceFile("app/shaders/radix_sort.cl"));
  ASSERT_TRUE(radixOnly.isLoaded()) << radixOnly.loadError();
  LodPipelines partial;
  buildLodPipelines(radixOnly, partial);
  EXPECT_TRUE(partial.radix);
  EXPECT_FALSE(partial.lodTraverseResetKernel);
  EXPECT_FALSE(partial.lodPackBfsKernel);
  // Existing radix and key pipelines are kept on a second run.
  const cl_kernel radix = pipelines.radix->histogram.clKernel();
  buildLodPipelines(*library, pipelines);
  EXPECT_EQ(pipelines.radix->histogram.clKernel(), radix);
}

// Without the radix functions the program used to stop; now the caller gets a named error.
TEST_F(PipelinesTest, MissingLibraryOrRadixFunctionsAreErrors) {
  const compute::Device device = *library->context().device();
  ShaderLibrary broken(compute::Context(device), "kernel void k(global int* v) { v[0] = 1 }\n");
  ASSERT_FALSE(broken.isLoaded());
  LodPipelines lod;
  SelectionPipelines selection;
  try {
    buildLodPipelines(broken, lod);
    FAIL();
  } catch (const PlatformError& error) {
    EXPECT_TRUE(error.is("OpenCL", 2));
    EXPECT_STREQ(error.what(), "Failed to create default library for LOD pipelines");
  }
  try {
    buildSelectionPipelines(broken, selection);
    FAIL();
  } catch (const PlatformError& error) {
    EXPECT_TRUE(error.is("OpenCL", 2));
    EXPECT_STREQ(error.what(), "Failed to create default library");
  }

  ShaderLibrary noRadix(compute::Context(device), testing::sourceFile("app/shaders/merge_sort.cl"));
  ASSERT_TRUE(noRadix.isLoaded()) << noRadix.loadError();
  try {
    buildLodPipelines(noRadix, lod);
    FAIL();
  } catch (const PlatformError& error) {
    EXPECT_STREQ(error.what(), "Missing radix_histogram_block in the OpenCL library");
  }
  // A library without the selection functions leaves them unset, without error.
  buildSelectionPipelines(noRadix, selection);
  EXPECT_FALSE(selection.psoDistances);
  buildSelectionPipelines(*library, selection);
  EXPECT_TRUE(selection.psoDistances && selection.psoDecodeSelected);
}

TEST_F(PipelinesTest, BufferCopies) {
  std::vector<std::byte> bytes(10);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i);
  const auto whole = makeBufferCopying(*queue, bytes);
  ASSERT_TRUE(whole);
  EXPECT_EQ(download<std::byte>(*whole, 10), bytes);
  const auto range = makeBufferCopying(*queue, bytes, 3, 4);
  ASSERT_TRUE(range);
  EXPECT_EQ(download<std::byte>(*range, 4), std::vector<std::byte>(bytes.begin() + 3, bytes.begin() + 7));
  const auto slice = makeBufferFrom(*queue, bytes, 8, 100);  // limited to the bytes present
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->size(), 2u);
  EXPECT_FALSE(makeBufferCopying(*queue, std::span<const std::byte>{}));
  EXPECT_FALSE(makeBufferCopying(*queue, bytes, 8, 3));  // beyond the end
  EXPECT_FALSE(makeBufferFrom(*queue, bytes, 12, 20));
}

}  // namespace
}  // namespace nimbrel
