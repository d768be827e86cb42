// A machine without any compute device (OCL_ICD_VENDORS points at an empty folder): the decoders
// refuse as "unsupported" after their own format checks, and the driver converts on the CPU.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/rad-export/rad_export.h"
#include "app/rad-export/rad_gpu_decode.h"
#include "app/rad/rad_reader.h"
#include "app/shaders/shader_library.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

const fs::path kFormats = fs::path(NIMBREL_SOURCE_DIR) / "testdata" / "formats";

TEST(RADGPUDecodeWithoutDevice, DecodersRefuseAsUnsupportedAndTheDriverConvertsOnTheCPU) {
  setShaderLibraryPath(fs::path(NIMBREL_BIN_DIR) / "shaders" / kShaderLibraryFileName);
  // The rest of the test means something only without a compute device. Should the machine still
  // offer one, the test ends here instead of failing later with misleading texts.
  ASSERT_FALSE(ShaderLibrary::shared().hasDevice());
  for (const fs::path& path : {kFormats / "scene.splat", kFormats / "scene-v1.spz"}) {
    try {
      RADSourceFile source(path);
      // Both inputs are well formed and free of SH bands, so they get past the format checks and
      // the refusal names the device.
      decodeForRADOnGPU(path.extension() == ".splat" ? SplatFileKind::splat : SplatFileKind::spz, source);
      ADD_FAILURE() << path;
    } catch (const RADSPZGPUDecodeError& e) {
      EXPECT_EQ(e.kind(), RADSPZGPUDecodeError::Kind::unsupported);
      EXPECT_STREQ(e.what(), "GPU SPZ decode unsupported: GPU device/queue unavailable.");
    }
  }

  // The process id keeps test runs that go on at the same time from writing to one file.
  const fs::path out = fs::temp_directory_path() / ("rad-no-device-" + std::to_string(::getpid()) + ".rad");
  std::vector<double> progress;
  convertSplatFileToRAD(kFormats / "scene.splat", out, [&](double v) { progress.push_back(v); });
  // The step 0.55 marks the CPU road: a conversion decoded on the GPU goes from 0.1 straight to
  // 0.95.
  EXPECT_EQ(progress, (std::vector<double>{0.02, 0.08, 0.1, 0.55, 0.95, 1.0}));
  std::ifstream in(out, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(decodeRADContainer(bytes, 1 << 20, true).splats.size(), 32u);
  fs::remove(out);
}

}  // namespace
}  // namespace nimbrel
