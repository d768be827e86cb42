/*
 * Checks the shader library on the real default device, the kernels' half conversions against the
 * CPU's, and the catalogue against the built kernels and the GLSL files. The library tests share
 * the one instance from ShaderLibrary::shared(), which reads its path once. The path must
 * therefore be set before whichever test runs first, so both the fixture and the catalogue test
 * set it. The half conversion test needs no device.
 */
#include "app/shaders/shader_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "app/shaders/shader_catalogue.h"
#include "app/splat/half.h"
#include "app/splat/half_precision.h"

namespace nimbrel {
namespace {

class ShaderLibraryTest : public testing::Test {
 protected:
  // Runs once before the suite's first test, and so ahead of that suite's first call of shared().
  static void SetUpTestSuite() { setShaderLibraryPath(APP_SHADER_LIBRARY_FILE); }
};

TEST_F(ShaderLibraryTest, BuildsOnceAndHandsOutKernelsByName) {
  const ShaderLibrary& library = ShaderLibrary::shared();
  ASSERT_TRUE(library.hasDevice());
  ASSERT_TRUE(library.isLoaded()) << library.loadError();
  // The same address means that the second call did not build another library.
  EXPECT_EQ(&library, &ShaderLibrary::shared());
  EXPECT_EQ(library.path(), APP_SHADER_LIBRARY_FILE);
  for (const char* name : {"decode_splat_rad_native", "decode_spz_rad_native", "decode_ply_rad_native",
                           "decode_compressed_ply_rad_native"}) {
    const auto kernel = library.makeKernel(name);
    ASSERT_TRUE(kernel) << name;
    EXPECT_EQ(kernel->name(), name);
  }
  const auto names = library.functionNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "decode_spz_rad_native"), names.end());
  EXPECT_FALSE(library.makeKernel("decode_splats_missing"));
}

TEST_F(ShaderLibraryTest, JoinedFileIsSelfContained) {
  std::ifstream in(APP_SHADER_LIBRARY_FILE);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  // The library is built from text in memory and its build options name no include folder, so a
  // quoted include left in the joined file could not be relied on to resolve.
  EXPECT_EQ(source.find("#include \""), std::string::npos);
  // With contraction off, a * b + c is rounded twice and not fused into one operation, which could
  // give other bits than the CPU.
  EXPECT_NE(source.find("#pragma OPENCL FP_CONTRACT OFF"), std::string::npos);
  EXPECT_NE(source.find("nimbrel_cply_unpack_rotation"), std::string::npos);
}

TEST_F(ShaderLibraryTest, AWarningFailsTheBuildWithItsLog) {
  const ShaderLibrary& shared = ShaderLibrary::shared();
  ASSERT_TRUE(shared.hasDevice());
  // Uses a context of its own on the shared library's device, so the failed build leaves the
  // shared instance alone. The unused variable only draws a warning; the build fails because
  // warnings count as errors, and the log has to name the variable.
  ShaderLibrary library(compute::Context(*shared.context().device()),
                        "kernel void k(global float* v) { int unused = 1; v[0] = 1.0f; }\n");
  EXPECT_FALSE(library.isLoaded());
  EXPECT_NE(library.loadError().find("unused"), std::string::npos) << library.loadError();
  EXPECT_FALSE(library.makeKernel("k"));
}

// The kernels' half rounding is the CPU readers' rounding, bit for bit.
TEST(HalfPrecisionHeader, AgreesWithTheCPUConversions) {
  // Covers all 65536 half patterns. Comparing bits and not floats keeps NaNs comparable and tells
  // -0 from +0.
  for (std::uint32_t h = 0; h < 0x10000u; ++h) {
    ASSERT_EQ(nimbrel_float_bits_from_half_bits(h),
              std::bit_cast<std::uint32_t>(halfToFloat(static_cast<std::uint16_t>(h))))
        << h;
  }
  // Every float exponent and sign, with mantissas that hit ties, carries and subnormal ends.
  for (std::uint32_t high = 0; high < 0x200u; ++high) {
    // A half keeps 10 of the 23 mantissa bits, so 13 are dropped and 0x1000 is an exact tie. The
    // step is one less than that, which makes the dropped bits drift from one round to the next.
    for (std::uint32_t low = 0; low < 0x800000u; low += 0x0FFFu) {
      for (std::uint32_t extra : {0u, 0x1000u, 0x0FFFu, 0x2000u}) {
        // The mask keeps the sum from carrying into the exponent: the last low, 0x7FF800, plus
        // 0x2000 wraps to 0x1800.
        const std::uint32_t bits = (high << 23) | ((low + extra) & 0x7FFFFFu);
        ASSERT_EQ(nimbrel_half_bits_from_float_bits(bits), floatToHalf(std::bit_cast<float>(bits))) << bits;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// The GLSL draw programs in gl/: file stems other than the shared constant block.
std::set<std::string> drawProgramFiles() {
  // Being a set, it counts files that share a stem once.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(APP_SHADER_SOURCE_DIR) / "gl")) {
    const std::string stem = entry.path().stem().string();
    if (stem != "renderer_records") names.insert(stem);
  }
  return names;
}

// Name and kind must match in the same entry, so a kernel listed as a draw function does not
// count.
bool catalogued(std::string_view name, ShaderKind kind) {
  return std::any_of(kShaderCatalogue.begin(), kShaderCatalogue.end(),
                     [&](const ShaderFunction& f) { return f.name == name && f.kind == kind; });
}

// The catalogue and the sources agree both ways: every catalogued compute function is a kernel of
// the library and every draw function a GLSL file (the tile stages neither), and every kernel
// (but the named helpers) and every GLSL program is catalogued.
TEST(ShaderCatalogue, NamesEveryFunctionOfTheSourcesAndNothingElse) {
  // This suite does not use the fixture and may run first or alone, so it sets the path itself.
  setShaderLibraryPath(APP_SHADER_LIBRARY_FILE);
  const ShaderLibrary& library = ShaderLibrary::shared();
  ASSERT_TRUE(library.isLoaded()) << library.loadError();
  const auto kernels = library.functionNames();
  const std::set<std::string> kernelNames(kernels.begin(), kernels.end());
  const std::set<std::string> programs = drawProgramFiles();
  for (const ShaderFunction& f : kShaderCatalogue) {
    const std::string name(f.name);
    // A tileDraw entry expects 0 in both sets. The exact counts also catch a compute name that has
    // a GLSL file, or a draw name that is a kernel.
    EXPECT_EQ(kernelNames.count(name), f.kind == ShaderKind::compute ? 1u : 0u) << name;
    EXPECT_EQ(programs.count(name), f.kind == ShaderKind::draw ? 1u : 0u) << name;
    if (f.kind == ShaderKind::compute) {
      EXPECT_TRUE(library.makeKernel(name)) << name;
    }
  }
  for (const std::string& name : kernelNames) {
    const bool helper = std::find(kShaderLibraryHelpers.begin(), kShaderLibraryHelpers.end(), name) !=
                        kShaderLibraryHelpers.end();
    EXPECT_TRUE(helper || catalogued(name, ShaderKind::compute)) << name;
  }
  for (const std::string& name : programs) EXPECT_TRUE(catalogued(name, ShaderKind::draw)) << name;
}

TEST(ShaderCatalogue, NamesAreUnique) {
  // Starting j after i compares each pair once, 820 pairs for 41 entries, and never an entry with
  // itself.
  for (std::size_t i = 0; i < kShaderCatalogue.size(); ++i) {
    for (std::size_t j = i + 1; j < kShaderCatalogue.size(); ++j) {
      EXPECT_NE(kShaderCatalogue[i].name, kShaderCatalogue[j].name);
    }
  }
}

}  // namespace
}  // namespace nimbrel
