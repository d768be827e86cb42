// The GPU decode on the OpenCL device against the CPU readers: the same values for every splat
// (at most one half-precision step apart in the scales and in the PLY's sigmoid opacity), the
// error table, the timing lines and the driver's GPU road.
#include "app/rad-export/rad_gpu_decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "app/formats/file_bytes.h"
#include "app/formats/spz.h"
#include "app/rad-export/rad_export.h"
#include "app/rad-export/rad_export_test_support.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/rad-export/rad_simple_readers.h"
#include "app/rad/rad_reader.h"
#include "app/shaders/shader_library.h"
#include "app/splat/half.h"
#include "app/splat/spz_test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kFormats = fs::path(NIMBREL_SOURCE_DIR) / "testdata" / "formats";
const fs::path kExport = fs::path(NIMBREL_SOURCE_DIR) / "testdata" / "rad-export";

// Gives each test a scratch folder named after the process id and the test, so tests running side
// by side do not share files. A test without a loaded shader library stops in SetUp, since the
// expected texts and progress steps below assume a working GPU road.
class RADGPUDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setShaderLibraryPath(fs::path(NIMBREL_BIN_DIR) / "shaders" / kShaderLibraryFileName);
  }
  void SetUp() override {
    ASSERT_TRUE(ShaderLibrary::shared().isLoaded()) << ShaderLibrary::shared().loadError();
    dir_ = fs::temp_directory_path() /
           ("rad-gpu-decode-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by a run that ended before TearDown is
    // emptied first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    writeBytes(path, bytes);
    return path;
  }

  fs::path dir_;
};

// Comparing bits is stricter than == in one way and looser in another: 0.0f and -0.0f count as
// different, while a NaN equals a NaN of the same bits. The generated inputs contain NaN, which ==
// would report as a mismatch even when both readers agree.
std::uint32_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }

// Distance in half-precision steps between the roundings of two floats (signs ordered).
int halfSteps(float a, float b) {
  // Halves are stored as sign and magnitude, so raw patterns of negative values grow away from
  // zero. Negating the magnitude puts them on one number line: 0x8001 becomes -1 and 0x0001
  // becomes 1, two steps apart, and both zeros become 0. For 1.0 (0x3C00) and the next half
  // (0x3C01) the distance is 1.
  auto ordered = [](float v) {
    const int h = floatToHalf(v);
    return (h & 0x8000) ? -(h & 0x7FFF) : h;
  };
  return std::abs(ordered(a) - ordered(b));
}

// Scales are exp(h) for a half h: one step of h apart at most.
bool scaleWithinOneHalfStep(float cpu, float gpu) {
  // The logarithm brings both scales back to the half they were made from, where a step can be
  // counted. With h = 1.0 and its neighbour 1.0009766 the scales are about 2.71828 and 2.72094,
  // and they pass. Equal bits are accepted first, so a pair of identical special values never
  // depends on what the logarithm makes of it.
  return bitsOf(cpu) == bitsOf(gpu) || halfSteps(std::log(cpu), std::log(gpu)) <= 1;
}

// Counts values that are not bit-identical, including those the tolerance accepts. The opacity
// count stays 0 unless the caller allows the sigmoid tolerance.
struct Differences {
  int scales = 0, opacities = 0;
};

// Every value of every splat: bit-exact, except scales (and the PLY's sigmoid opacity) within
// one half-precision step.
Differences expectSameScene(const RADNativeDecodedBuffers& gpu, const RADReadScene& cpu, bool sigmoidOpacity) {
  Differences seen;
  EXPECT_EQ(gpu.maxSh, 0);
  EXPECT_FALSE(gpu.sh1 || gpu.sh2 || gpu.sh3);
  EXPECT_EQ(gpu.count, static_cast<std::int64_t>(cpu.splats.size()));
  // A failed EXPECT does not end the function, so without this return the loop would index the GPU
  // arrays by the CPU reader's count and could run past their end.
  if (gpu.count != static_cast<std::int64_t>(cpu.splats.size())) return seen;
  int failures = 0;
  for (std::size_t i = 0; i < cpu.splats.size() && failures < 10; ++i) {
    const RADSplat& s = cpu.splats[i];
    for (int a = 0; a < 3; ++a) {
      // The GPU arrays are flat, three floats a splat here and four for the quaternion: the y of
      // splat 2 is at index 3 * 2 + 1 = 7.
      EXPECT_EQ(bitsOf(gpu.center[3 * i + a]), bitsOf(s.center[a])) << "centre of splat " << i;
      EXPECT_EQ(bitsOf(gpu.rgb[3 * i + a]), bitsOf(s.rgb[a])) << "colour of splat " << i;
      const float g = gpu.scale[3 * i + a];
      EXPECT_TRUE(scaleWithinOneHalfStep(s.scale[a], g)) << "scale of splat " << i << ": " << s.scale[a] << " vs " << g;
      seen.scales += bitsOf(g) != bitsOf(s.scale[a]);
    }
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(bitsOf(gpu.quat[4 * i + k]), bitsOf(s.quat[k])) << "quaternion of splat " << i;
    }
    if (sigmoidOpacity) {
      EXPECT_LE(halfSteps(gpu.opacity[i], s.opacity), 1) << "opacity of splat " << i;
      seen.opacities += bitsOf(gpu.opacity[i]) != bitsOf(s.opacity);
    } else {
      EXPECT_EQ(bitsOf(gpu.opacity[i]), bitsOf(s.opacity)) << "opacity of splat " << i;
    }
    // HasFailure stays true once anything in the running test has failed, so from the first bad
    // splat on each further splat adds one. If splat 40 is the first to fail, the loop ends after
    // splat 49. A failure from an earlier input of the same test likewise limits this scene to ten
    // splats.
    failures += ::testing::Test::HasFailure() ? 1 : 0;  // a few splats' worth of messages at most
  }
  return seen;
}

// Reference values for the comparisons come from the readers the CPU road is built on. SPZ has to
// be inflated before parsing, while the PLY bytes go in as read.
RADReadScene cpuSPZ(const fs::path& path) { return splatsFromGaussianCloud(parseSPZ(gunzipData(readBytes(path)))); }
RADReadScene cpuPLY(const fs::path& path) { return RADPLYDecoder::decode(readBytes(path)); }

// --- Inputs derived from the fixtures: the same scenes without their SH bands.

Bytes spzWithoutSH(const fs::path& path) {
  const Bytes data = gunzipData(readBytes(path));
  const SPZHeaderLayout h = parseSPZHeader(data);
  // The SH section comes last in the stream, so cutting at its offset leaves the header and all
  // other sections whole. Byte 12 of the header holds the SH degree and has to become 0 as well:
  // left at 3, it would make the GPU decoder refuse the scene, and the stream would be too short
  // for its header.
  Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(h.shOffset));
  if (h.version != 1) out[12] = 0;
  return spztest::gzip(out);
}

// A PLY file taken apart so that header lines can be dropped and the body edited separately. The
// lines carry no line break; joinPLY adds it again.
struct PLYText {
  std::vector<std::string> lines;  // header lines without "end_header"
  Bytes body;
};

PLYText splitPLY(const Bytes& file) {
  const std::string text(file.begin(), file.end());
  // The file must contain "end_header" followed by a plain line feed. Those are 11 characters, so
  // the body starts at end + 11. Each header line before it ends in a line feed too, which makes
  // the loop stop with start exactly at end.
  const std::size_t end = text.find("end_header\n");
  PLYText ply;
  std::size_t start = 0;
  while (start < end) {
    const std::size_t nl = text.find('\n', start);
    ply.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  ply.body.assign(file.begin() + static_cast<std::ptrdiff_t>(end + 11), file.end());
  return ply;
}

// The reverse of splitPLY: unchanged lines and body give back the same bytes. It does not adjust
// counts in the header, so callers must keep lines and body in agreement.
Bytes joinPLY(const std::vector<std::string>& lines, const Bytes& body) {
  std::string header;
  for (const std::string& l : lines) header += l + "\n";
  header += "end_header\n";
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A standard float PLY without its f_rest columns.
Bytes plyWithoutSH(const fs::path& path) {
  const PLYText ply = splitPLY(readBytes(path));
  std::vector<std::string> lines;
  std::vector<bool> keep;
  std::size_t vertices = 0;
  for (const std::string& l : ply.lines) {
    // The prefix "element vertex " is 15 characters long, so the number starts at index 15.
    if (l.rfind("element vertex ", 0) == 0) vertices = std::stoul(l.substr(15));
    if (l.rfind("property float ", 0) == 0) {
      // One entry for each float property, dropped ones included, so an index in keep is the
      // column number in the source row. The row length is later taken from keep.size(), which
      // holds only when the vertex rows consist of nothing but floats.
      keep.push_back(l.find("f_rest_") == std::string::npos);
      if (!keep.back()) continue;
    }
    lines.push_back(l);
  }
  Bytes body;
  const std::size_t stride = 4 * keep.size();
  for (std::size_t v = 0; v < vertices; ++v) {
    for (std::size_t k = 0; k < keep.size(); ++k) {
      // Copies the four bytes of a kept column. With 62 columns the stride is 248, and column 3 of
      // vertex 2 starts at 2 * 248 + 4 * 3 = 508. The kept columns stay in their order, matching
      // the header lines kept above.
      if (keep[k]) body.insert(body.end(), ply.body.begin() + v * stride + 4 * k, ply.body.begin() + v * stride + 4 * k + 4);
    }
  }
  return joinPLY(lines, body);
}

// A compressed PLY without its sh element and rows.
Bytes compressedWithoutSH(const fs::path& path) {
  const Bytes file = readBytes(path);
  const PLYHeaderInfo h = parsePLYHeader(file);
  const PLYText ply = splitPLY(file);
  std::vector<std::string> lines;
  bool inSH = false;
  for (const std::string& l : ply.lines) {
    // An element line decides for itself and for the property lines below it, up to the next
    // element line. That way the sh properties go along with their element.
    if (l.rfind("element ", 0) == 0) inSH = l.rfind("element sh ", 0) == 0;
    if (!inSH) lines.push_back(l);
  }
  // The body holds the chunk rows, then the vertex rows, then the sh rows, so keeping the first
  // two is a single cut. For 2 chunks of 72 bytes and 300 vertices of 16 bytes it keeps 144 + 4800
  // = 4944 bytes. The file must be a compressed PLY, as the chunk count and stride are read
  // without a check.
  const std::size_t keep = static_cast<std::size_t>(*h.chunkCount * *h.chunkStride + h.vertexCount * h.vertexStride);
  return joinPLY(lines, Bytes(ply.body.begin(), ply.body.begin() + static_cast<std::ptrdiff_t>(keep)));
}

// --- Generated inputs with the values that matter at the edges.

void putF32(Bytes& out, float v) {
  // Writes the lowest byte first, whatever the byte order of the machine: 1.0f is 0x3F800000 and
  // becomes 00 00 80 3F.
  const std::uint32_t b = bitsOf(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
}

Bytes generatedDotSplat(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-50, 50), scale(-0.5f, 3.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  // Scales whose logarithm or range is a special case: zero, a negative value, tiny values,
  // infinity, NaN and very large ones. 65520 is the smallest value that rounds to infinity in half
  // precision.
  const float special[] = {0.0f, -1.0f, 1e-7f, 1e-6f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 1e30f, 65520.0f};
  Bytes out;
  for (int i = 0; i < count; ++i) {
    // Only the x of splat 1 is NaN. The comparison of centres is by bits, so the decode has to
    // carry the NaN through unchanged.
    for (int a = 0; a < 3; ++a) putF32(out, i == 1 && a == 0 ? std::numeric_limits<float>::quiet_NaN() : pos(rng));
    // Every fifth splat takes three neighbouring entries of the table, moving on by one each time:
    // splat 0 takes entries 0, 1, 2, splat 5 takes 1, 2, 3, and splat 35 takes 7, 0, 1. After 36
    // splats each axis has seen all eight values, so a much smaller count would lose cases.
    for (int a = 0; a < 3; ++a) putF32(out, i % 5 == 0 ? special[(i / 5 + a) % 8] : scale(rng));
    for (int c = 0; c < 4; ++c) out.push_back(static_cast<std::uint8_t>(byte(rng)));
    // Rotation bytes: all at 128 (no rotation), single axes at the ends, and random ones.
    const std::uint8_t rotations[4][4] = {{128, 128, 128, 128}, {255, 128, 128, 128}, {128, 255, 128, 128}, {0, 0, 0, 0}};
    for (int c = 0; c < 4; ++c) out.push_back(i < 4 ? rotations[i][c] : static_cast<std::uint8_t>(byte(rng)));
  }
  return out;
}

Bytes generatedSPZ(std::uint32_t version, std::uint32_t count, std::uint8_t fractionalBits, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes data = spztest::header(version, count, 0, fractionalBits, 0);
  // Bytes a splat: position, opacity, colour, scale and rotation. That is 16 in version 1, 19 in
  // version 2 and 20 in version 3. Since all bytes are random, they can be written in one run
  // without regard to where one section ends and the next begins.
  const std::size_t per = (version == 1 ? 6 : 9) + 1 + 3 + 3 + (version == 3 ? 4 : 3);
  for (std::size_t i = 0; i < per * count; ++i) data.push_back(static_cast<std::uint8_t>(byte(rng)));
  return spztest::gzip(data);
}

Bytes generatedPLY(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-20, 20), logit(-12, 12), logScale(-9, 2), rot(-1, 1), dc(-2, 2);
  // The order is the column order of the rows written below, 17 floats or 68 bytes each.
  // NonFinitePLYValuesFailOnBothRoads overwrites columns 9 (opacity) and 10 (scale_0) by number,
  // so a change here has to be made there too.
  const char* names[] = {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
                         "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"};
  std::vector<std::string> lines{"ply", "format binary_little_endian 1.0", "element vertex " + std::to_string(count)};
  for (const char* n : names) lines.push_back(std::string("property float ") + n);
  Bytes body;
  for (int i = 0; i < count; ++i) {
    for (int a = 0; a < 3; ++a) putF32(body, pos(rng));
    for (int a = 0; a < 3; ++a) putF32(body, 0.0f);
    for (int a = 0; a < 3; ++a) putF32(body, dc(rng));
    // Every seventh splat gets an extreme logit: -90 for splat 0, 90 for splat 7, and so on in
    // turn. e^90 is about 1.2e39, more than a float can hold, so these reach the flat ends of the
    // sigmoid.
    putF32(body, i % 7 == 0 ? (i % 2 ? 90.0f : -90.0f) : logit(rng));
    for (int a = 0; a < 3; ++a) putF32(body, logScale(rng));
    // Zero and negative-w rotations next to random ones.
    for (int k = 0; k < 4; ++k) putF32(body, i % 11 == 0 ? 0.0f : i % 11 == 1 ? (k == 0 ? -2.0f : 0.0f) : rot(rng));
  }
  return joinPLY(lines, body);
}

Bytes generatedCompressedPLY(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> lo(-10, 0), span(0, 10), logLo(-8, -2), logSpan(0, 4);
  std::uniform_int_distribution<std::uint32_t> word;
  // Rounds up, one chunk for each 256 vertices begun: 300 vertices need 2 chunks and 1000 need 4.
  const int chunks = (count + 255) / 256;
  const char* ranges[] = {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z",
                          "min_scale_x", "min_scale_y", "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z",
                          "min_r", "min_g", "min_b", "max_r", "max_g", "max_b"};
  std::vector<std::string> lines{"ply", "format binary_little_endian 1.0", "element chunk " + std::to_string(chunks)};
  for (const char* r : ranges) lines.push_back(std::string("property float ") + r);
  lines.push_back("element vertex " + std::to_string(count));
  for (const char* p : {"packed_position", "packed_rotation", "packed_scale", "packed_color"}) {
    lines.push_back(std::string("property uint ") + p);
  }
  Bytes body;
  for (int c = 0; c < chunks; ++c) {
    float v[18];
    // Each maximum is its minimum plus a span that is not negative, so no range is reversed. The
    // index offsets follow the property order above: three minima, then three maxima, for
    // position, scale and colour. The colour minimum lies between -1 and 0 and the maximum between
    // 1 and 2.
    for (int a = 0; a < 3; ++a) {
      v[a] = lo(rng);
      v[3 + a] = v[a] + span(rng);
      v[6 + a] = logLo(rng);
      v[9 + a] = v[6 + a] + logSpan(rng);
      v[12 + a] = lo(rng) / 10;
      v[15 + a] = 1 + span(rng) / 10;
    }
    for (float f : v) putF32(body, f);
  }
  // Four random words a vertex, one for each packed property, so the packed fields take arbitrary
  // bit patterns. The cast to float only lets putF32 write the word's bits; no number is
  // converted.
  for (int i = 0; i < 4 * count; ++i) putF32(body, std::bit_cast<float>(word(rng)));
  return joinPLY(lines, body);
}

TEST_F(RADGPUDecode, DotSplatMatchesTheCPUReader) {
  for (const fs::path& path : {kFormats / "scene.splat", write("generated.splat", generatedDotSplat(7, 700))}) {
    SCOPED_TRACE(path.filename().string());
    expectSameScene(decodeSplatForRAD(path), readDotSplatFile(path), false);
  }
}

TEST_F(RADGPUDecode, SPZMatchesTheCPUReader) {
  // The fixtures of versions 2 and 3 lose their SH bands first, because the GPU decoder refuses
  // scenes that have them. The generated streams add random bytes for each version's position and
  // rotation layout.
  const std::vector<fs::path> inputs{
      kFormats / "scene-v1.spz",
      write("v2.spz", spzWithoutSH(kFormats / "scene-v2.spz")),
      write("v2-zlib.spz", spzWithoutSH(kFormats / "scene-v2-zlib.spz")),
      write("v3.spz", spzWithoutSH(kFormats / "scene-v3.spz")),
      write("gen-v1.spz", generatedSPZ(1, 600, 0, 1)),
      write("gen-v2.spz", generatedSPZ(2, 600, 12, 2)),
      write("gen-v3.spz", generatedSPZ(3, 2000, 0, 3)),
      // Fractional bits past the float's range give subnormal and zero positions.
      write("gen-v3-fb.spz", generatedSPZ(3, 300, 140, 4)),
  };
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.filename().string());
    expectSameScene(decodeSPZForRAD(path), cpuSPZ(path), false);
  }
}

TEST_F(RADGPUDecode, PLYMatchesTheCPUReader) {
  const std::vector<fs::path> inputs{
      write("scene.ply", plyWithoutSH(kFormats / "scene.ply")),
      write("generated.ply", generatedPLY(5, 3000)),
  };
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.filename().string());
    // Only the standard PLY passes true: its opacity is a logit that goes through a sigmoid, where
    // the GPU and the CPU may round differently. The other formats are held to equal bits.
    const Differences d = expectSameScene(decodePLYForRAD(path), cpuPLY(path), true);
    // The counts go into the test report only and do not decide the result, so a growing number of
    // accepted differences can be noticed.
    RecordProperty(path.filename().string() + "-scale-differences", d.scales);
    RecordProperty(path.filename().string() + "-opacity-differences", d.opacities);
  }
}

TEST_F(RADGPUDecode, CompressedPLYMatchesTheCPUReader) {
  const std::vector<fs::path> inputs{
      write("big.compressed.ply", compressedWithoutSH(kFormats / "big.compressed.ply")),
      write("sh3.compressed.ply", compressedWithoutSH(kExport / "sh3.compressed.ply")),
      write("generated.compressed.ply", generatedCompressedPLY(9, 1000)),
  };
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.filename().string());
    expectSameScene(decodePLYForRAD(path), cpuPLY(path), false);
  }
}

// Text after the prefix, or "no error".
std::string failure(const std::function<void()>& decode, RADSPZGPUDecodeError::Kind* kind = nullptr) {
  // Catches the decoders' own error type alone; any other exception leaves this function and fails
  // the test. The string returned is the whole what(), prefix included, so the expected texts
  // spell the prefix out. The kind is written only when an error was caught.
  try {
    decode();
  } catch (const RADSPZGPUDecodeError& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "no error";
}

TEST_F(RADGPUDecode, ErrorTable) {
  using Kind = RADSPZGPUDecodeError::Kind;
  Bytes badMagic = spztest::header(2, 1);
  // The magic is read as a little-endian word, so byte 3 is its highest byte and 0x5053474e turns
  // into the 0x5153474e of the expected text.
  badMagic[3] = 0x51;
  Bytes short11 = spztest::header(2, 1);
  short11.resize(11);
  const std::string plyHeader = "ply\nformat binary_little_endian 1.0\n";
  // A row has 14 floats, 56 bytes. The nine f_rest columns are three coefficients for each of
  // three colour channels, which is SH degree 1. The body length is given separately from the
  // vertex count, so a case can leave the last row incomplete.
  auto standardPLY = [&](int vertices, bool withRest, std::size_t bodyBytes) {
    std::string h = plyHeader + "element vertex " + std::to_string(vertices) + "\n";
    for (const char* n : {"x", "y", "z", "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1",
                          "rot_2", "rot_3", "f_dc_0", "f_dc_1", "f_dc_2"}) {
      h += std::string("property float ") + n + "\n";
    }
    if (withRest) {
      for (int k = 0; k < 9; ++k) h += "property float f_rest_" + std::to_string(k) + "\n";
    }
    h += "end_header\n";
    Bytes b(h.begin(), h.end());
    b.resize(b.size() + bodyBytes, 0);
    return b;
  };
  Bytes compressed = generatedCompressedPLY(1, 300);
  compressed.pop_back();

  const struct {
    const char* name;
    Bytes bytes;
    // The full signature picks the overload that takes a path. Default arguments do not carry over
    // to a function pointer, so the calls below pass an empty log and token themselves.
    RADNativeDecodedBuffers (*decode)(const fs::path&, const RADDecodeLog&, const tasks::CancelToken&);
    Kind kind;
    std::string text;
  } cases[] = {
      {"31.splat", Bytes(31), decodeSplatForRAD, Kind::invalidFormat, "GPU SPZ decode: dot splat file has an invalid byte length"},
      {"33.splat", Bytes(33), decodeSplatForRAD, Kind::invalidFormat, "GPU SPZ decode: dot splat file has an invalid byte length"},
      {"sh1.spz", spztest::gzip(spztest::concat({spztest::header(3, 1, 1), Bytes(20 + 9)})), decodeSPZForRAD,
       Kind::unsupported, "GPU SPZ decode unsupported: SH degree 1; using CPU decode fallback."},
      {"short.spz", spztest::gzip(short11), decodeSPZForRAD, Kind::invalidFormat, "GPU SPZ decode: truncated data"},
      {"magic.spz", spztest::gzip(badMagic), decodeSPZForRAD, Kind::invalidFormat, "GPU SPZ decode: bad magic 0x5153474e"},
      {"v4.spz", spztest::gzip(spztest::header(4, 1)), decodeSPZForRAD, Kind::invalidFormat, "GPU SPZ decode: unsupported version 4"},
      {"sh4.spz", spztest::gzip(spztest::header(2, 1, 4)), decodeSPZForRAD, Kind::invalidFormat, "GPU SPZ decode: unsupported SH degree 4"},
      {"cut.spz", spztest::gzip(spztest::concat({spztest::header(2, 2), Bytes(19)})), decodeSPZForRAD,
       Kind::invalidFormat, "GPU SPZ decode: truncated data sections"},
      {"empty.spz", spztest::gzip(spztest::header(3, 0)), decodeSPZForRAD, Kind::invalidFormat, "GPU SPZ decode: no points"},
      // SH is refused before anything else, even without vertices.
      {"sh.ply", standardPLY(0, true, 0), decodePLYForRAD, Kind::unsupported,
       "GPU SPZ decode unsupported: PLY SH degree 1; using CPU decode fallback."},
      {"empty.ply", standardPLY(0, false, 0), decodePLYForRAD, Kind::invalidFormat, "GPU SPZ decode: PLY has no points"},
      {"cut.ply", standardPLY(2, false, 2 * 56 - 1), decodePLYForRAD, Kind::invalidFormat,
       "GPU SPZ decode: PLY data section is truncated"},
      {"cut.compressed.ply", compressed, decodePLYForRAD, Kind::invalidFormat,
       "GPU SPZ decode: PLY data sections are truncated"},
  };
  for (const auto& c : cases) {
    const fs::path path = write(c.name, c.bytes);
    // The starting value equals invalidFormat, so a decode that throws nothing is caught by the
    // text comparison, not by the kind.
    Kind kind{};
    EXPECT_EQ(failure([&] { c.decode(path, {}, {}); }, &kind), c.text) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    // A conversion cancelled meanwhile ends as cancelled once the file is read, before any check.
    tasks::CancelToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(c.decode(path, {}, cancelled), tasks::CancellationError) << c.name;
  }
  // The accepted side of the length limits: 64 bytes are two .splat records of 32, and 112 bytes
  // are two full PLY rows, where the table's 111 were refused.
  EXPECT_EQ(decodeSplatForRAD(write("64.splat", Bytes(64))).count, 2);
  EXPECT_EQ(decodePLYForRAD(write("exact.ply", standardPLY(2, false, 2 * 56))).count, 2);

  // Builds the header by hand, compressed but without chunk count and stride, to reach this check
  // without a file.
  PLYHeaderInfo noChunks;
  noChunks.isCompressed = true;
  EXPECT_EQ(failure([&] { validatePLYDataSections(Bytes(100), noChunks); }),
            "GPU SPZ decode: compressed PLY missing chunk info");
  Kind kind{};
  EXPECT_EQ(failure([] { makeRADDecodePipeline("decode_nothing"); }, &kind),
            "GPU SPZ decode unsupported: decode_nothing kernel unavailable.");
  EXPECT_EQ(kind, Kind::unsupported);
}

// A compressed PLY whose sh section would start past 4 GiB cannot be described by the kernels'
// parameter entries: refused as unsupported before any buffer is made. The file is sparse.
TEST_F(RADGPUDecode, OffsetsPastThirtyTwoBitsAreUnsupported) {
  const int chunks = 1 << 20;  // 2^28 vertices of 16 bytes: 4 GiB of vertex rows
  std::string h = "ply\nformat binary_little_endian 1.0\nelement chunk " + std::to_string(chunks) + "\n";
  for (const char* r : {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z", "min_scale_x", "min_scale_y",
                        "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z", "min_r", "min_g", "min_b",
                        "max_r", "max_g", "max_b"}) {
    h += std::string("property float ") + r + "\n";
  }
  h += "element vertex " + std::to_string(std::int64_t{chunks} * 256) + "\n";
  for (const char* p : {"packed_position", "packed_rotation", "packed_scale", "packed_color"}) {
    h += std::string("property uint ") + p + "\n";
  }
  h += "end_header\n";
  const fs::path path = write("huge.compressed.ply", Bytes(h.begin(), h.end()));
  // Extends the file to the size its header promises, so the truncation check passes and the
  // offset check is reached. A chunk row takes 72 bytes, and 256 vertices of 16 bytes are 4096,
  // hence the shift by 12. The vertex rows alone are 2^32 bytes, so the sum needs 64 bits.
  fs::resize_file(path, h.size() + std::uint64_t{chunks} * 72 + (std::uint64_t{chunks} << 12));
  RADSPZGPUDecodeError::Kind kind{};
  EXPECT_EQ(failure([&] { decodePLYForRAD(path); }, &kind),
            "GPU SPZ decode unsupported: file offsets do not fit the 32-bit decode parameters; using CPU "
            "decode fallback.");
  EXPECT_EQ(kind, RADSPZGPUDecodeError::Kind::unsupported);
}

TEST_F(RADGPUDecode, TimingLinesGoToTheLog) {
  std::vector<std::string> lines;
  const RADDecodeLog log = [&](const std::string& line) { lines.push_back(line); };
  decodeSPZForRAD(kFormats / "scene-v1.spz", log);
  decodeSplatForRAD(kFormats / "scene.splat", log);
  decodePLYForRAD(write("generated.ply", generatedPLY(1, 10)), log);
  // Three decodes give four lines, because SPZ reports its inflate separately. This is an ASSERT
  // since the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u);
  const std::string inflated = std::to_string(gunzipData(readBytes(kFormats / "scene-v1.spz")).size());
  EXPECT_EQ(lines[0].rfind("GPU SPZ gunzip finished: " + inflated + " bytes, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("GPU SPZ native-array decode finished: 32 splats, ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("GPU splat native-array decode finished: 32 splats, ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("GPU PLY native-array decode finished: 10 splats, ", 0), 0u) << lines[3];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.substr(line.size() - 4), " ms.") << line;
    const std::size_t comma = line.rfind(", ");
    // Takes the number between the last ", " and " ms.", which are 2 and 4 characters, hence the
    // 6. From ", 12.3 ms." it cuts "12.3"; the point is at index 2 of 4 characters, so 2 remain:
    // the point and one decimal.
    const std::string ms = line.substr(comma + 2, line.size() - comma - 6);
    EXPECT_EQ(ms.size() - ms.find('.'), 2u) << line;  // one decimal
  }
}

TEST_F(RADGPUDecode, DriverTakesTheGPURoadAndTheCPURoadForSH) {
  // Returns the progress values, which tell the roads apart: 0.55 is reported only when the CPU
  // reader takes over. Each call uses the same out.rad, so a check of the file belongs right after
  // its conversion.
  auto convert = [&](const fs::path& from) {
    std::vector<double> values;
    convertSplatFileToRAD(from, dir_ / "out.rad", [&](double v) { values.push_back(v); });
    return values;
  };
  EXPECT_EQ(convert(kFormats / "scene.splat"), (std::vector<double>{0.02, 0.08, 0.1, 0.95, 1.0}));
  RADDecodedScene rad = decodeRADContainer(readBytes(dir_ / "out.rad"), 1 << 20, true);
  EXPECT_GE(rad.splats.size(), 32u);  // the leaves and their merged parents
  EXPECT_EQ(rad.shDegree, 0);

  EXPECT_EQ(convert(write("v3.spz", spzWithoutSH(kFormats / "scene-v3.spz"))),
            (std::vector<double>{0.02, 0.08, 0.1, 0.95, 1.0}));
  EXPECT_EQ(convert(write("big.compressed.ply", compressedWithoutSH(kFormats / "big.compressed.ply"))),
            (std::vector<double>{0.02, 0.08, 0.1, 0.95, 1.0}));

  // SH bands: the GPU decoder refuses, the CPU reader keeps them.
  EXPECT_EQ(convert(kFormats / "scene-v3.spz"), (std::vector<double>{0.02, 0.08, 0.1, 0.55, 0.95, 1.0}));
  EXPECT_EQ(decodeRADContainer(readBytes(dir_ / "out.rad"), 1 << 20, false).shDegree, 3);
  EXPECT_EQ(convert(kExport / "sh3.compressed.ply"), (std::vector<double>{0.02, 0.08, 0.1, 0.55, 0.95, 1.0}));
  EXPECT_EQ(decodeRADContainer(readBytes(dir_ / "out.rad"), 1 << 20, false).shDegree, 3);
}

// A value the CPU reader refuses (an infinite scale from scale_0 = 100, a NaN opacity) ends the
// conversion with that reader's error whichever road is tried first.
TEST_F(RADGPUDecode, NonFinitePLYValuesFailOnBothRoads) {
  for (const int column : {10, 9}) {  // scale_0, opacity of generatedPLY's layout
    Bytes ply = generatedPLY(3, 20);
    // Finds the body from the end of the file: 20 rows of 17 floats are 1360 bytes. This avoids
    // parsing the header, but the counts must match the call to generatedPLY.
    const std::size_t body = ply.size() - 20 * 17 * 4;
    // e^100 is about 2.7e43, beyond the largest float, so the stored 100 is finite and only the
    // scale computed from it is infinite. The opacity is NaN already in the file.
    const float bad = column == 10 ? 100.0f : std::numeric_limits<float>::quiet_NaN();
    std::memcpy(ply.data() + body + 5 * 17 * 4 + column * 4, &bad, 4);
    const fs::path path = write("bad.ply", ply);
    try {
      convertSplatFileToRAD(path, dir_ / "out.rad");
      ADD_FAILURE() << "converted column " << column;
    } catch (const std::exception& e) {
      // The file the conversion was given is named; "generated" is the trainer's own PLY alone.
      EXPECT_STREQ(e.what(), "RAD export could not decode the PLY file bad.ply. PLY contains non-finite splat values.");
    }
    EXPECT_FALSE(fs::exists(dir_ / "out.rad"));
  }
}

// The export reads PLY only with the exact line "format binary_little_endian 1.0": the GPU road
// refuses what the CPU reader refuses, so a file converts, or fails with the same error, whichever
// road it takes (a standard PLY with SH takes the CPU road, one without the GPU road; a compressed
// PLY has readers on both).
TEST_F(RADGPUDecode, TheFormatLineRuleIsTheSameOnBothRoads) {
  const auto withFormatLine = [](Bytes bytes, const std::string& line) {
    const std::string from = "format binary_little_endian 1.0";
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    bytes.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
    bytes.insert(at, line.begin(), line.end());
    return bytes;
  };
  // Neither source has SH bands, so the lines accepted below take the GPU road for the standard
  // and the compressed layout alike.
  const Bytes sources[] = {generatedPLY(4, 20), generatedCompressedPLY(5, 300)};
  for (const Bytes& source : sources) {
    for (const std::string line : {"format binary_little_endian", "format binary_little_endian 1.1"}) {
      SCOPED_TRACE(line);
      const fs::path path = write("in.ply", withFormatLine(source, line));
      std::vector<double> progress;
      try {
        convertSplatFileToRAD(path, dir_ / "out.rad", [&](double v) { progress.push_back(v); });
        ADD_FAILURE() << "converted";
      } catch (const std::exception& e) {
        // The weighing reads the header first and refuses it, before either road.
        EXPECT_STREQ(e.what(), "RAD export could not encode the scene. in.ply cannot be converted: Only "
                               "binary_little_endian PLY is supported.");
      }
      // Only the first step was reported, which shows that the refusal came before any decoding
      // began.
      EXPECT_EQ(progress, (std::vector<double>{0.02}));
      EXPECT_FALSE(fs::exists(dir_ / "out.rad"));
    }
    // The three words convert on the GPU road, whatever the spaces between them.
    for (const std::string line : {"format binary_little_endian 1.0", "format  binary_little_endian 1.0"}) {
      SCOPED_TRACE(line);
      std::vector<double> progress;
      convertSplatFileToRAD(write("in.ply", withFormatLine(source, line)), dir_ / "out.rad",
                            [&](double v) { progress.push_back(v); });
      EXPECT_EQ(progress, (std::vector<double>{0.02, 0.08, 0.1, 0.95, 1.0}));
      // The next source starts with lines that must leave no output, and a file left from here
      // would make that check fail.
      fs::remove(dir_ / "out.rad");
    }
  }
}

}  // namespace
}  // namespace nimbrel
