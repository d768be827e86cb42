/*
 * Exercises the splat PLY writer and reader through files in temporary folders. The writer tests
 * save generated models, compare header text and float offsets in the raw bytes, and check what a
 * failed write leaves behind. The reader tests work the other way: they assemble small headers and
 * bodies as strings, load them, and compare the resulting arrays, flags or error text. In those
 * arrays a splat takes ten transform floats: position, quaternion with w first, then three
 * log-scales. Colour coefficients lie together as red, green, blue.
 */
#include "orvane/data/ply.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>

#include "orvane/data/test_support.h"

namespace orvane {
namespace {

using orvane::testing::errorOf;
using orvane::testing::readFile;
using orvane::testing::TempDir;
using orvane::testing::writeFile;

// Copies the floats out in the host's own byte order, so bodies built here match a
// binary_little_endian header on a little-endian machine.
std::string floats(std::initializer_list<float> values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// A model whose every value differs, so any misplaced value shows.
SplatData numberedModel(uint32_t degree, size_t n) {
  SplatData s;
  s.shDegree = degree;
  const size_t coeffs = shCoefficientCount(degree);
  for (size_t i = 0; i < n; ++i) {
    const float b = 100.0f * static_cast<float>(i);
    // The quaternion (2, 0, 0, 0) is deliberately not of unit length, so a round trip shows
    // whether it was normalised.
    for (float v : {b + 1, b + 2, b + 3, 2.0f, 0.0f, 0.0f, 0.0f, b - 1, b - 2, b - 3}) s.transforms.push_back(v);
    s.opacity.push_back(b + 0.5f);
    for (size_t k = 0; k < coeffs; ++k) {
      // Steps are 100 for the splat, 10 for the coefficient and a quarter for the channel: splat
      // 1, coefficient 2, blue is 100 + 20 + 0.5 = 120.5.
      for (size_t c = 0; c < 3; ++c) s.sh.push_back(b + 10.0f * static_cast<float>(k) + static_cast<float>(c) / 4);
    }
  }
  return s;
}

TEST(WriteSplatToPly, Degree3LayoutIsExact) {
  TempDir dir;
  SplatData model = numberedModel(3, 2);
  model.renderMode = RenderMode::mip;
  const auto path = dir / "out" / "model.ply";
  writeSplatToPly(path, model);
  const std::string bytes = readFile(path);

  std::string header =
      "ply\nformat binary_little_endian 1.0\ncomment Exported from orvane\ncomment Vertical axis: y\n"
      "comment SH degree: 3\ncomment SplatRenderMode: mip\nelement vertex 2\n"
      "property float x\nproperty float y\nproperty float z\n"
      "property float scale_0\nproperty float scale_1\nproperty float scale_2\nproperty float opacity\n"
      "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float rot_3\n"
      "property float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\n";
  // Degree 3 has 16 coefficients. Without the constant one, 15 in each of 3 channels make 45
  // properties.
  for (int i = 0; i < 45; ++i) header += "property float f_rest_" + std::to_string(i) + "\n";
  header += "end_header\n";
  ASSERT_EQ(bytes.substr(0, header.size()), header);
  // A record is 3 position, 3 scale, 1 opacity, 4 rotation, 3 f_dc and 45 f_rest values, 59 floats
  // in all; 2 * 59 * 4 = 472 bytes.
  ASSERT_EQ(bytes.size(), header.size() + 472);

  std::vector<float> body(118);
  std::memcpy(body.data(), bytes.data() + header.size(), 472);
  // The second record starts 59 floats in. Checking it rather than the first also tests the record
  // stride, as its values build on 100 instead of 0.
  const float* second = body.data() + 59;
  EXPECT_EQ(second[0], 101.0f);   // x
  EXPECT_EQ(second[3], 99.0f);    // scale_0 = log-scale x
  EXPECT_EQ(second[6], 100.5f);   // opacity
  EXPECT_EQ(second[7], 1.0f);     // rotation (2,0,0,0) normalised
  EXPECT_EQ(second[11], 100.0f);  // f_dc_0
  EXPECT_EQ(second[13], 100.5f);  // f_dc_2
  // f_rest channel-major: index c*15 + (k-1) is channel c of coefficient k.
  EXPECT_EQ(second[14 + 0], 110.0f);            // red, k = 1
  // Coefficient 15 of splat 1 is 100 + 10 * 15, the last value before the green block begins.
  EXPECT_EQ(second[14 + 14], 250.0f);           // red, k = 15
  EXPECT_EQ(second[14 + 15], 110.25f);          // green, k = 1
  // Two blocks of 15 precede blue, and k = 5 sits at position 4 within its block: 100 + 50 + 0.5.
  EXPECT_EQ(second[14 + 2 * 15 + 4], 150.5f);   // blue, k = 5

  const SplatData back = loadSplatFromPly(path);
  EXPECT_EQ(back.shDegree, 3u);
  EXPECT_EQ(back.sh, model.sh);
  EXPECT_EQ(back.opacity, model.opacity);
  std::vector<float> expected = model.transforms;
  // Index 3 is w of splat 0 and index 13 is w of splat 1, ten floats later.
  expected[3] = expected[13] = 1.0f;  // rotations come back normalised
  EXPECT_EQ(back.transforms, expected);
  EXPECT_EQ(back.renderMode, RenderMode::mip);
  EXPECT_TRUE(back.hasUpAxis);
  // The model was given no axis here; it comes from the header's "Vertical axis: y" comment, which
  // reads back as the negative y direction.
  EXPECT_EQ(back.upAxis, (Vec3{0, -1, 0}));
  EXPECT_TRUE(back.hasScale && back.hasRotation && back.hasOpacity && back.hasColor);
  EXPECT_TRUE(back.refineGrad.empty());
}

TEST(WriteSplatToPly, Degree0AndDegenerateRotation) {
  TempDir dir;
  SplatData model = numberedModel(0, 1);
  // The other three components are already 0, so dividing by the length would be a division by
  // zero. The file must hold the identity rotation instead.
  model.transforms[3] = 0;  // zero-length quaternion
  writeSplatToPly(dir / "m.ply", model);
  const std::string bytes = readFile(dir / "m.ply");
  EXPECT_EQ(bytes.find("f_rest"), std::string::npos);
  EXPECT_NE(bytes.find("comment SplatRenderMode: default\n"), std::string::npos);
  // 11 is the length of "end_header" with its newline, so this is the offset of the first body
  // byte.
  const size_t body = bytes.find("end_header\n") + 11;
  // Without f_rest a record is 14 floats: 3 + 3 + 1 + 4 + 3, or 56 bytes.
  ASSERT_EQ(bytes.size() - body, 56u);
  float rot[4];
  // Seven floats, 28 bytes, come before rot_0: position, scales and opacity.
  std::memcpy(rot, bytes.data() + body + 28, 16);
  EXPECT_EQ(rot[0], 1.0f);
  EXPECT_EQ(rot[1], 0.0f);
}

// A write that fails part-way (here: the file size limit, as on a full disk) reports the failure,
// leaves the previous file as it was and no temporary file behind.
TEST(WriteSplatToPly, FailedWriteKeepsOldFileAndReportsIt) {
  TempDir dir;
  const auto path = dir / "model.ply";
  writeSplatToPly(path, numberedModel(0, 1));
  const std::string before = readFile(path);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignoring it turns a write past the limit into an ordinary
  // error that the writer can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Degree 3 with 2000 splats needs 2000 * 236 = 472000 body bytes, far past 65536, so the write
  // breaks off part-way. Lowering just the soft limit lets the test raise it again without
  // privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = errorOf([&] { writeSplatToPly(path, numberedModel(3, 2000)); });
  // The limit holds for the whole process, so it is restored before the checks, ahead of any
  // further file output.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(error, "Failed to write PLY " + path.string());
  EXPECT_EQ(readFile(path), before);
  // The iterator also lists hidden files, so a temporary file left behind would make the count 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WriteSplatToPly, TargetThatCannotBeReplacedFails) {
  TempDir dir;
  // A plain file cannot be renamed over a folder, so the failure comes from the target itself and
  // not from writing the data.
  writeFile(dir / "busy.ply" / "inside", "x");  // a non-empty folder in the way
  EXPECT_EQ(errorOf([&] { writeSplatToPly(dir / "busy.ply", numberedModel(0, 1)); }),
            "Failed to write PLY " + (dir / "busy.ply").string());
  // The one entry allowed is the folder in the way; a second would be a leftover temporary file.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// headerLines must end with a newline, because end_header is joined directly to it.
std::string asciiPly(const std::string& headerLines, const std::string& body) {
  return "ply\nformat ascii 1.0\n" + headerLines + "end_header\n" + body;
}

TEST(LoadSplatFromPly, HeaderAndBodyErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // the reader's message, which follows the file's name
  };
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  // Each case breaks one rule. A declared count of 0 gives the same message as having no vertex
  // element. In "binshort" two records need 24 bytes and 16 are there. The count in "hugecount"
  // still fits in 32 bits, so the complaint is about missing data, not about the count. In
  // "hugeearlier" the rows to step over come to 4294967295 * 8 bytes, a product that does not fit
  // in 32 bits.
  const Case cases[] = {
      {"empty", "", "Not a PLY file"},
      {"crlf", "ply\r\nformat ascii 1.0\r\nelement vertex 1\r\n" + xyz + "end_header\r\n1 2 3\r\n",
       "Not a PLY file"},
      {"bigendian", "ply\nformat binary_big_endian 1.0\nelement vertex 1\n" + xyz + "end_header\n",
       "Unsupported PLY format: binary_big_endian"},
      {"list", asciiPly("element vertex 1\nproperty list uchar int idx\n", "1 0\n"),
       "List PLY properties are not supported for splats"},
      {"type", asciiPly("element vertex 1\nproperty half x\n", "1\n"), "Unsupported PLY scalar type: half"},
      {"novertex", asciiPly("element face 1\nproperty float a\n", "1\n"), "PLY has no vertex element"},
      {"zero", asciiPly("element vertex 0\n" + xyz, ""), "PLY has no vertex element"},
      {"noxyz", asciiPly("element vertex 1\nproperty float opacity\n", "1\n"),
       "PLY vertex element has no x, y or z property"},
      {"asciishort", asciiPly("element vertex 3\n" + xyz, "1 2 3\n4 5 6\n"), "Unexpected EOF in ASCII PLY"},
      {"binshort", "ply\nformat binary_little_endian 1.0\nelement vertex 2\n" + xyz + "end_header\n" +
                       floats({1, 2, 3, 4}),
       "Unexpected EOF in PLY data"},
      {"hugecount", "ply\nformat binary_little_endian 1.0\nelement vertex 4294967295\n" + xyz +
                        "end_header\n" + floats({1, 2, 3}),
       "Unexpected EOF in PLY data"},
      // A count beyond 32 bits is too large, not absent; digits beyond 64 bits too.
      {"trillion", "ply\nformat binary_little_endian 1.0\nelement vertex 1000000000000\n" + xyz + "end_header\n" +
                       floats({1, 2, 3}),
       "PLY vertex count 1000000000000 is too large: the most a model can hold is 4294967295"},
      {"beyond64bits", asciiPly("element vertex 123456789012345678901234567890\n" + xyz, "1 2 3\n"),
       "PLY vertex count 123456789012345678901234567890 is too large: the most a model can hold is 4294967295"},
      {"hugeearlier", "ply\nformat binary_little_endian 1.0\nelement face 4294967295\nproperty double a\n"
                      "element vertex 1\n" + xyz + "end_header\n" + floats({1, 2, 3}),
       "Unexpected EOF in PLY data"},
      {"earlierlist", "ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list uchar int i\n"
                      "element vertex 1\n" + xyz + "end_header\n",
       "PLY element \"face\" before the vertex element has list properties; not supported"},
  };
  for (const Case& c : cases) {
    const auto path = dir / (std::string(c.name) + ".ply");
    writeFile(path, c.bytes);
    EXPECT_EQ(errorOf([&] { loadSplatFromPly(path); }), "PLY file " + path.string() + ": " + c.expected) << c.name;
  }
  // A file that cannot be opened has its own message, without the "PLY file" prefix that the
  // reader's messages carry.
  EXPECT_EQ(errorOf([&] { loadSplatFromPly(dir / "missing.ply"); }),
            "Failed to open PLY " + (dir / "missing.ply").string());
}

TEST(LoadSplatFromPly, PositionsOnlyGetDefaults) {
  TempDir dir;
  // No format line: read as ASCII. A malformed number reads as 0, extra numbers are ignored.
  writeFile(dir / "p.ply", "ply\nelement vertex 2\nproperty float x\nproperty FLOAT y\nproperty float z\n"
                           "end_header\n1 2 3\n4 oops 6 7 8\n");
  // The type is written FLOAT for y, and the y value 2 of the first record shows that type names
  // are matched without regard to case.
  const SplatData s = loadSplatFromPly(dir / "p.ply");
  ASSERT_EQ(s.count(), 2u);
  // Missing rotations become the identity and missing log-scales -4. The second record reads as 4,
  // 0, 6, with 7 and 8 dropped.
  EXPECT_EQ(s.transforms, (std::vector<float>{1, 2, 3, 1, 0, 0, 0, -4, -4, -4, 4, 0, 6, 1, 0, 0, 0, -4, -4, -4}));
  EXPECT_EQ(s.opacity, (std::vector<float>{0, 0}));
  EXPECT_EQ(s.sh, std::vector<float>(6, 0.0f));
  EXPECT_EQ(s.shDegree, 0u);
  // Defaults do not count as data: the flags stay false even though the arrays are filled, so a
  // caller can tell the two apart.
  EXPECT_FALSE(s.hasScale || s.hasRotation || s.hasOpacity || s.hasColor || s.hasUpAxis);
  EXPECT_EQ(s.upAxis, (Vec3{0, 0, 0}));
}

TEST(LoadSplatFromPly, NamesAreCaseSensitiveAndLastRepeatWins) {
  TempDir dir;
  writeFile(dir / "p.ply", asciiPly("element vertex 1\nproperty float X\nproperty float y\nproperty float z\n"
                                    "property float y\n",
                                    "5 6 7 8\n"));
  const SplatData s = loadSplatFromPly(dir / "p.ply");
  // The column named X is not x, so its 5 is ignored and x falls back to 0.
  EXPECT_EQ(s.transforms[0], 0.0f);
  // Both the 6 and the 8 belong to a y column; the later column supplies the value.
  EXPECT_EQ(s.transforms[1], 8.0f);
}

TEST(LoadSplatFromPly, PlainColours) {
  TempDir dir;
  // Value of the constant spherical harmonic. A colour is 0.5 + c0 * DC, so a full red of 1.0 is
  // stored as 0.5 / 0.2820948, about 1.772.
  const float c0 = 0.2820948f;
  struct Case {
    const char* props;
    const char* values;
    float red, green, blue;  // colour before conversion to DC
  };
  // Integer colours are divided by 255, so 51 gives 0.2, while float colours are taken as they
  // are, even 1.5. A channel without a property counts as 0.5, which is a DC of 0. In the last
  // case one plain channel is enough to discard f_dc_0, so red is 0.5 and not derived from 3.
  const Case cases[] = {
      {"property uchar red\nproperty uchar green\nproperty uchar blue\n", "255 0 51", 1.0f, 0.0f, 0.2f},
      {"property float r\nproperty float g\nproperty float b\n", "1 0.25 1.5", 1.0f, 0.25f, 1.5f},
      {"property float r\nproperty float red\n", "0.1 0.9", 0.9f, 0.5f, 0.5f},  // "red" before "r"
      {"property float f_dc_0\nproperty float g\n", "3 0.75", 0.5f, 0.75f, 0.5f},  // plain replaces DC
  };
  for (const Case& c : cases) {
    writeFile(dir / "c.ply", asciiPly(std::string("element vertex 1\nproperty float x\n") + c.props,
                                      std::string("0 ") + c.values + "\n"));
    const SplatData s = loadSplatFromPly(dir / "c.ply");
    EXPECT_TRUE(s.hasColor);
    EXPECT_NEAR(s.sh[0], (c.red - 0.5f) / c0, 1e-5) << c.props;
    EXPECT_NEAR(s.sh[1], (c.green - 0.5f) / c0, 1e-5) << c.props;
    EXPECT_NEAR(s.sh[2], (c.blue - 0.5f) / c0, 1e-5) << c.props;
  }
}

TEST(LoadSplatFromPly, DegreeFromRestCount) {
  TempDir dir;
  // Degree d needs 3 * ((d + 1)^2 - 1) values: 9, 24, 45 or 72. A count in between falls back to
  // the highest degree it fills, so 6 gives degree 0 and 46 gives degree 3 with one value unused.
  for (auto [restCount, degree] : {std::pair{0, 0u}, {6, 0u}, {9, 1u}, {24, 2u}, {45, 3u}, {72, 4u}, {46, 3u}}) {
    std::string props = "element vertex 1\nproperty float x\n";
    std::string values = "0";
    for (int i = 0; i < restCount; ++i) {
      props += "property float f_rest_";
      props += std::to_string(i);
      props += '\n';
      // f_rest_i holds i + 1, so a loaded value tells which property it came from, and none is
      // mistaken for a default of 0.
      values += ' ';
      values += std::to_string(i + 1);
    }
    writeFile(dir / "d.ply", asciiPly(props, values + "\n"));
    const SplatData s = loadSplatFromPly(dir / "d.ply");
    EXPECT_EQ(s.shDegree, degree) << restCount;
    ASSERT_EQ(s.sh.size(), 3 * shCoefficientCount(degree)) << restCount;
    if (degree > 0) {
      const size_t n = static_cast<size_t>(restCount / 3);
      // Coefficient 1 takes f_rest_0, f_rest_n, f_rest_2n; the last one f_rest_{n-1}, _{2n-1}, _{3n-1}.
      EXPECT_EQ(s.sh[3], 1.0f);
      // With 45 values n is 15, and coefficient 1 reads 1, 16, 31 while the last value is 45. This
      // is the channel-major file order turned into the interleaved order in memory.
      EXPECT_EQ(s.sh[4], static_cast<float>(n + 1));
      EXPECT_EQ(s.sh[5], static_cast<float>(2 * n + 1));
      EXPECT_EQ(s.sh.back(), static_cast<float>(3 * n));
    }
  }
}

TEST(LoadSplatFromPly, KeepEvery) {
  TempDir dir;
  std::string body;
  // Record i has x = i, so the x values returned name the records that were kept.
  for (int i = 1; i <= 10; ++i) body += std::to_string(i) + "\n";
  writeFile(dir / "k.ply", asciiPly("element vertex 10\nproperty float x\n", body));
  auto xs = [&](std::optional<uint32_t> keep) {
    std::vector<float> out;
    const SplatData s = loadSplatFromPly(dir / "k.ply", keep);
    for (size_t i = 0; i < s.count(); ++i) out.push_back(s.transforms[10 * i]);
    return out;
  };
  // Record 10 is dropped because the next multiple of 3 would be 12.
  EXPECT_EQ(xs(3), (std::vector<float>{3, 6, 9}));
  EXPECT_EQ(xs(std::nullopt).size(), 10u);
  EXPECT_EQ(xs(0).size(), 10u);  // 0 means no subsampling rather than a division by zero
  // A step larger than the record count keeps nothing, and that is an error rather than an empty
  // model.
  EXPECT_EQ(errorOf([&] { loadSplatFromPly(dir / "k.ply", 11); }),
            "PLY file " + (dir / "k.ply").string() + ": PLY produced zero splats");
}

TEST(LoadSplatFromPly, Comments) {
  TempDir dir;
  struct Case {
    std::string comments;
    RenderMode mode;
    bool hasAxis;
    Vec3 axis;
  };
  // Keys and values match in either case, but a value must match as a whole: "mipmap" selects
  // nothing, and "xy" leaves the earlier z in force. Of two valid axes the later one wins, whereas
  // a later "default" does not undo "mip". Axis x reads as the positive direction, y and z as the
  // negative.
  const Case cases[] = {
      {"comment SplatRenderMode: mip\ncomment SplatRenderMode: default\n", RenderMode::mip, false, {}},
      {"comment splatrendermode: MIP\n", RenderMode::mip, false, {}},
      {"comment SplatRenderMode: mipmap\n", RenderMode::defaultMode, false, {}},
      {"comment Vertical axis: x\n", RenderMode::defaultMode, true, {1, 0, 0}},
      {"comment vertical axis: Z\ncomment Vertical axis: xy\n", RenderMode::defaultMode, true, {0, 0, -1}},
      {"comment Vertical axis: z\ncomment Vertical axis: y\n", RenderMode::defaultMode, true, {0, -1, 0}},
  };
  for (const Case& c : cases) {
    writeFile(dir / "c.ply", asciiPly(c.comments + "element vertex 1\nproperty float x\n", "1\n"));
    const SplatData s = loadSplatFromPly(dir / "c.ply");
    EXPECT_EQ(s.renderMode, c.mode) << c.comments;
    EXPECT_EQ(s.hasUpAxis, c.hasAxis) << c.comments;
    EXPECT_EQ(s.upAxis, c.axis) << c.comments;
  }
}

// Rows of fixed-size elements declared before the vertex element are stepped over.
TEST(LoadSplatFromPly, SkipsElementsBeforeVertex) {
  TempDir dir;
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  // Rows are packed without padding: a camera row is 1 + 8 = 9 bytes, so two rows are the 18
  // filler bytes. The face element after the vertices must not disturb the result.
  writeFile(dir / "b.ply", "ply\nformat binary_little_endian 1.0\nelement camera 2\nproperty uchar a\n"
                           "property double b\nelement vertex 1\n" + xyz + "element face 1\nproperty float q\n"
                           "end_header\n" + std::string(18, '\x7f') + floats({7, 8, 9}) + floats({1}));
  const SplatData binary = loadSplatFromPly(dir / "b.ply");
  EXPECT_EQ(std::vector<float>(binary.transforms.begin(), binary.transforms.begin() + 3),
            (std::vector<float>{7, 8, 9}));

  // In ASCII a list before the vertices is acceptable, since each row is one line and can be
  // passed over without knowing its length. The binary reader refuses the same layout.
  writeFile(dir / "a.ply", asciiPly("element camera 2\nproperty list uchar int i\nelement vertex 1\n" + xyz,
                                    "3 1 2 3\n1 4\n7 8 9\n"));
  const SplatData ascii = loadSplatFromPly(dir / "a.ply");
  EXPECT_EQ(ascii.transforms[0], 7.0f);
}

TEST(LoadSplatFromPly, BinaryScalarTypes) {
  TempDir dir;
  std::string body;
  // The four values fit a float exactly, so equality is a fair check. Reading 65535 as signed
  // would give -1, and -70000 does not fit in 16 bits.
  const int8_t a = -3;
  const uint16_t b = 65535;
  const double c = 0.125;
  const int32_t d = -70000;
  // Fields are appended one by one to avoid struct padding; the double therefore starts at the
  // unaligned offset 3.
  body.append(reinterpret_cast<const char*>(&a), 1);
  body.append(reinterpret_cast<const char*>(&b), 2);
  body.append(reinterpret_cast<const char*>(&c), 8);
  body.append(reinterpret_cast<const char*>(&d), 4);
  writeFile(dir / "t.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty char x\n"
                           "property uint16 y\nproperty float64 z\nproperty int opacity\nend_header\n" + body);
  const SplatData s = loadSplatFromPly(dir / "t.ply");
  EXPECT_EQ(s.transforms[0], -3.0f);
  EXPECT_EQ(s.transforms[1], 65535.0f);
  EXPECT_EQ(s.transforms[2], 0.125f);
  // An integer opacity is converted as it stands, without the scaling that integer colours get.
  EXPECT_EQ(s.opacity[0], -70000.0f);
}

}  // namespace
}  // namespace orvane
