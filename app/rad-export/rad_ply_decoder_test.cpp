/*
 * Pins the messages with which the CPU PLY reader refuses a file, and the splats it makes from one
 * it takes. The inputs are mostly built in memory as header text with float rows behind it, then
 * passed to the static calls of RADPLYDecoder. Refusals are compared by their exact message, which
 * shows which check stopped the decode. Decoded values are compared without a tolerance, so where
 * rounding matters the expected value is taken through half precision too. Further tests decode
 * just the bytes declaredBytes asks for, and raise a cancel before the decode starts.
 */
#include "app/rad-export/rad_ply_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/formats/file_bytes.h"
#include "app/formats/ply_header.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_export_test_support.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

// The round trip decoded values have been through, since decode ends each row with
// roundedToHalfPrecision.
float half(float v) { return halfToFloat(floatToHalf(v)); }

// The lines in `vertexLines` must end in their own line break, because end_header follows
// directly. The count is written as given, so 0 and -1 reach the reader.
std::string header(const std::string& vertexLines, int count = 1) {
  return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) + "\n" +
         vertexLines + "end_header\n";
}

// Makes a row of 12 bytes. The first line is 17 characters long with its line break, which the
// refusals table relies on when it cuts x off with substr(17).
const std::string kXYZ = "property float x\nproperty float y\nproperty float z\n";

// An input that decodes gives "no error", so a missing refusal shows up as a message mismatch. An
// exception of another type is not caught here and fails the test.
std::string decodeError(const std::vector<std::uint8_t>& bytes) {
  try {
    RADPLYDecoder::decode(bytes);
  } catch (const RADArtifactError& e) {
    EXPECT_EQ(e.kind(), RADArtifactError::Kind::invalidPLY);
    return e.message();
  }
  return "no error";
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// The count of 2^61 at the end fits in an int64 and passes the header checks. It is refused
// because declaredBytes finds that the multiplication by the stride overflows and answers the
// largest uint64, which is more than the file's size.
TEST(RADPLYDecoder, RefusalsTable) {
  const std::vector<float> xyz{1, 2, 3};
  // A count of "1x" is read as 0 by decimalOrZero, so it ends in the same message as a count of 0.
  // The short body declares 24 bytes of rows and has 12. The scale of 100 is itself finite, but it
  // is an exponent, and e^100 is beyond the float range.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"no terminator", text("ply\nformat binary_little_endian 1.0\n"), "Missing PLY header terminator."},
      {"not utf-8", text("ply\n\xff\xfe\nend_header\n"), "PLY header is not UTF-8."},
      {"magic with space", makePLY("ply \nformat binary_little_endian 1.0\nend_header\n", xyz), "Missing PLY magic."},
      {"ascii", makePLY("ply\nformat ascii 1.0\nend_header\n", xyz), "Only binary_little_endian PLY is supported."},
      {"version 1.1", makePLY("ply\nformat binary_little_endian 1.1\nend_header\n", xyz), "Only binary_little_endian PLY is supported."},
      {"count 0", makePLY(header(kXYZ, 0), xyz), "PLY vertex element/properties are missing."},
      {"count -1", makePLY(header(kXYZ, -1), xyz), "PLY vertex element/properties are missing."},
      {"count text", makePLY("ply\nformat binary_little_endian 1.0\nelement vertex 1x\n" + kXYZ + "end_header\n", xyz), "PLY vertex element/properties are missing."},
      {"no properties", makePLY(header(""), xyz), "PLY vertex element/properties are missing."},
      {"short body", makePLY(header(kXYZ, 2), xyz), "PLY payload is truncated."},
      {"sh count", makePLY(header(kXYZ + "property float f_rest_0\n"), {1, 2, 3, 4}), "Unsupported SH coefficient count 1."},
      {"no z", makePLY(header("property float x\nproperty float y\n"), {1, 2}), "PLY missing x/y/z."},
      {"infinite scale", makePLY(header(kXYZ + "property float scale_0\n"), {1, 2, 3, 100}), "PLY contains non-finite splat values."},
      {"nan centre", makePLY(header(kXYZ), {NAN, 2, 3}), "PLY contains non-finite splat values."},
      // Faults of the plain reading: each would misplace every later value.
      {"unknown type", makePLY(header("property int64 x\n" + kXYZ.substr(17)), {1, 2, 3, 4}), "PLY vertex property x has unsupported type int64."},
      {"list in vertex", makePLY(header(kXYZ + "property list uchar int idx\n"), xyz), "PLY vertex element has a list property, which is not supported."},
      {"element before vertex", makePLY("ply\nformat binary_little_endian 1.0\nelement camera 1\nproperty float f\nelement vertex 1\n" + kXYZ + "end_header\n", {0, 1, 2, 3}), "PLY element before vertex is not supported."},
      {"two vertex elements", makePLY("ply\nformat binary_little_endian 1.0\nelement vertex 1\n" + kXYZ + "element vertex 1\n" + kXYZ + "end_header\n", {1, 2, 3, 4, 5, 6}), "PLY element before vertex is not supported."},
      {"duplicate", makePLY(header(kXYZ + "property float x\n"), {1, 2, 3, 4}), "PLY vertex property x is declared twice."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError(c.bytes), c.message);
  }
  // 2^61 rows of 12 bytes: the product wraps, the division does not.
  EXPECT_EQ(decodeError(makePLY("ply\nformat binary_little_endian 1.0\nelement vertex "
                                "2305843009213693952\n" + kXYZ + "end_header\n", xyz)),
            "PLY payload is truncated.");
}

TEST(RADPLYDecoder, HeaderEnds) {
  // The tag counts wherever it stands, so in "xend_header\r" it ends at 11 and the CR makes 12. A
  // file that stops right after the tag still has an end.
  const struct {
    std::string data;
    std::optional<std::int64_t> end;
  } cases[] = {{"end_header\r\nX", 12}, {"end_header\nX", 11}, {"end_header", 10},
               {"xend_header\r", 12}, {"end_headeR", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(RADPLYDecoder::headerEnd(text(c.data)), c.end) << c.data;
  EXPECT_EQ(RADPLYDecoder::byteSize("int64"), 0);
  EXPECT_EQ(RADPLYDecoder::byteSize("float64"), 8);
  // Little-endian 0x7FFF, so 32767 as a short, while the first byte alone is -1 as an int8. A
  // short at offset 1 would need a third byte.
  const std::vector<std::uint8_t> b{0xFF, 0x7F};
  EXPECT_EQ(RADPLYDecoder::readValue(b, 0, "short"), 32767.0f);
  EXPECT_EQ(RADPLYDecoder::readValue(b, 1, "short"), std::nullopt);
  EXPECT_EQ(RADPLYDecoder::readValue(b, -1, "uchar"), std::nullopt);
  EXPECT_EQ(RADPLYDecoder::readValue(b, 0, "int8"), -1.0f);
}

// A header is read wherever it ends within the search limit, from the bytes the conversion holds
// (declaredBytes), with the answer the whole file gives: the rows of a file whose comments run past
// the first read decode, and one whose end lies past the limit is refused saying so.
TEST(RADPLYDecoder, AHeaderPastTheFirstReadIsReadFromTheBytesHeld) {
  const auto withComment = [](std::size_t comment) {
    return makePLY("ply\nformat binary_little_endian 1.0\ncomment " + std::string(comment, 'c') +
                       "\nelement vertex 2\n" + kXYZ + "end_header\n",
                   {1, 2, 3, 4, 5, 6});
  };
  // One comment just longer than the first read and one of 3 MiB, both leaving end_header inside
  // the 16 MiB limit.
  for (const std::size_t comment : {kPLYHeaderFirstRead + 100, std::size_t{3} << 20}) {
    const std::vector<std::uint8_t> bytes = withComment(comment);
    const std::span<const std::uint8_t> held = declaredPart(bytes, RADPLYDecoder::declaredBytes);
    // The last row ends the file, so the declared bytes are the whole of it.
    EXPECT_EQ(held.size(), bytes.size());
    const RADReadScene scene = RADPLYDecoder::decode(held);
    ASSERT_EQ(scene.splats.size(), 2u);
    // The last float of the body, which comes out right only if the row offset was counted from
    // the real end of the long header.
    EXPECT_EQ(scene.splats[1].center[2], 6.0f);
  }
  // The comment alone fills the search limit, which pushes end_header beyond it.
  const std::vector<std::uint8_t> past = withComment(headread::kMostHeadReadBytes);
  EXPECT_EQ(decodeError(past), "Missing PLY header terminator within the first 16 MiB.");
  const std::span<const std::uint8_t> held = declaredPart(past, RADPLYDecoder::declaredBytes);
  // The held part must be longer than kMostHeadReadBytes, because the reader names the limit in
  // its message only when there are bytes past it.
  EXPECT_EQ(held.size(), kPLYHeaderWindow);
  EXPECT_EQ(decodeError({held.begin(), held.end()}), "Missing PLY header terminator within the first 16 MiB.");
}

// This reader's header ends at the first "end_header", inside a line too, and the shared parser's
// at the first that ends a line: the bytes held through what the file declares hold both, so they
// decode as the whole file does.
TEST(RADPLYDecoder, TheBytesHeldHoldBothReadersHeaders) {
  // This reader's body starts at the x after "xend_header", so its one row is the 12 characters
  // "x", line break, "comment a ". That row ends inside the shared parser's header, and
  // declaredBytes has to answer the larger of the two ends.
  const std::vector<std::uint8_t> bytes = makePLY(
      "ply\nformat binary_little_endian 1.0\nelement vertex 1\n" + kXYZ + "comment xend_headerx\ncomment a line past its rows\nend_header\n",
      {1, 2, 3});
  const std::span<const std::uint8_t> held = declaredPart(bytes, RADPLYDecoder::declaredBytes);
  const RADReadScene whole = RADPLYDecoder::decode(bytes);
  ASSERT_EQ(whole.splats.size(), 1u);
  const RADReadScene fromHeld = RADPLYDecoder::decode(held);
  ASSERT_EQ(fromHeld.splats.size(), 1u);
  // The centre is made of header text and means nothing as a number, so its bits are compared.
  EXPECT_EQ(std::memcmp(fromHeld.splats[0].center.data(), whole.splats[0].center.data(), sizeof(float) * 3), 0);
}

TEST(RADPLYDecoder, DefaultsAndColours) {
  // CRLF line ends, a face element after the vertices, no colour, scale, rotation or opacity.
  const std::string h = "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 1\r\n" + std::string(
      "property float x\r\nproperty float y\r\nproperty float z\r\nelement face 0\r\n"
      "property list uchar int vertex_indices\r\nend_header\r\n");
  // The list property of the face element is accepted because property lines are checked only
  // while the vertex element is open.
  const auto scene = RADPLYDecoder::decode(makePLY(h, {1, 2, 3}));
  ASSERT_EQ(scene.splats.size(), 1u);
  const RADSplat& s = scene.splats[0];
  EXPECT_EQ(s.rgb, (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(s.opacity, 1.0f);
  // A missing rot_0 defaults to 1 and the others to 0. rot_0 is w and goes last, which gives the
  // identity.
  EXPECT_EQ(s.quat, (std::array<float, 4>{0, 0, 0, 1}));
  // The rounding falls on the logarithm: -4.6051702 goes to the nearest half, -4.60546875, so the
  // scale is about 0.009997 and not 0.01.
  EXPECT_EQ(s.scale[0], std::exp(half(std::log(std::exp(-4.6051702f)))));

  // uchar colours: 255 -> 1, 0 -> 0, 1 stays 1.
  std::string rgbHeader = header(kXYZ + "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                                        "property float opacity\n");
  std::vector<std::uint8_t> body = makePLY(rgbHeader, {1, 2, 3});
  // With the 12 bytes of x, y and z and the float below, this makes the 19-byte row the header
  // declares. The opacity then lies at offset 15, unaligned. Colours are divided by 255 only above
  // 1, so a 2 would become 2/255.
  body.insert(body.end(), {255, 0, 1});
  // A logit this large takes the sigmoid to exactly 1 and the splat still passes the finite check.
  const float bigOpacity = 1e30f;
  body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(&bigOpacity),
              reinterpret_cast<const std::uint8_t*>(&bigOpacity) + 4);
  const auto colours = RADPLYDecoder::decode(body);
  EXPECT_EQ(colours.splats[0].rgb, (std::array<float, 3>{1, 0, 1}));
  EXPECT_EQ(colours.splats[0].opacity, 1.0f);
}

TEST(RADPLYDecoder, SHBandsFromChannelMajorCoefficients) {
  // f_rest_k = k, so each band value names the coefficient it came from.
  std::string props = kXYZ;
  std::vector<float> row{0, 0, 0};
  for (int k = 0; k < 45; ++k) {
    props += "property float f_rest_" + std::to_string(k) + "\n";
    // Sixty-fourths below 1 are exact in half precision (44 / 64 = 0.6875), so no two coefficients
    // can round to the same value.
    row.push_back(static_cast<float>(k) / 64.0f);
  }
  const auto scene = RADPLYDecoder::decode(makePLY(header(props), row));
  ASSERT_EQ(scene.shDegree, 3);
  const RADSplat& s = scene.splats[0];
  auto from = [](int k) { return half(k / 64.0f); };
  // The file holds 15 coefficients of one channel before the next, the bands hold the three
  // channels together: sh1[4], green of j = 1, is f_rest_16.
  for (int j = 0; j < 3; ++j) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(s.sh1[3 * j + c], from(j + 15 * c));
  }
  // Band 2 starts after the 3 coefficients of band 1 in its channel, so sh2[14] is 3 + 4 + 30 =
  // f_rest_37.
  for (int j = 0; j < 5; ++j) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(s.sh2[3 * j + c], from(3 + j + 15 * c));
  }
  // Band 3 starts after 3 + 5 coefficients, and its last value, sh3[20], is f_rest_44.
  for (int j = 0; j < 7; ++j) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(s.sh3[3 * j + c], from(8 + j + 15 * c));
  }

  // f_rest_0..8 and a stray f_rest_10: degree 1.
  std::string nine = kXYZ;
  // Counting stops at the first missing name, f_rest_9, which leaves 9 coefficients. f_rest_10
  // still takes its 4 bytes in the row, hence the 13 floats.
  for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}) nine += "property float f_rest_" + std::to_string(k) + "\n";
  const auto degree1 = RADPLYDecoder::decode(makePLY(header(nine), std::vector<float>(13, 0.25f)));
  EXPECT_EQ(degree1.shDegree, 1);
  EXPECT_TRUE(degree1.splats[0].hasSH1);
  EXPECT_FALSE(degree1.splats[0].hasSH2);
}

TEST(RADPLYDecoder, TrainerLayout) {
  const auto scene = RADPLYDecoder::decode(makeTrainerLayoutPLY(100, 3, 7));
  EXPECT_EQ(scene.shDegree, 3);
  ASSERT_EQ(scene.splats.size(), 100u);
  for (const RADSplat& s : scene.splats) {
    EXPECT_TRUE(s.hasSH3);
    EXPECT_GE(s.quat[3], 0.0f);
    // Strict bounds, as a missing opacity column would give exactly 1.
    EXPECT_GT(s.opacity, 0.0f);
    EXPECT_LT(s.opacity, 1.0f);
  }
}

// A conversion nobody waits for any more stops in the rows, whichever layout: the decode looks
// at its cancel before every stretch of rows, the first one included.
TEST(RADPLYDecoder, ARaisedCancelEndsTheDecodeOfEitherLayout) {
  const std::vector<std::uint8_t> compressed =
      readBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata" / "formats" / "big.compressed.ply");
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"standard, three stretches of rows", makeTrainerLayoutPLY(2 * kRADRowsBetweenCancelChecks + 5, 0, 7)},
      {"compressed", compressed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tasks::CancelToken running;
    // Shows that the same bytes decode with a token not raised, so the exception below comes from
    // the cancel and not from the data.
    EXPECT_FALSE(RADPLYDecoder::decode(c.bytes, running).splats.empty());
    tasks::CancelToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(RADPLYDecoder::decode(c.bytes, cancelled), tasks::CancellationError);
  }
}

}  // namespace
}  // namespace nimbrel
