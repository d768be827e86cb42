/*
 * Builds PLY headers as strings, hands them to parsePLYHeader and checks the record it returns or
 * the PLYError it throws. Small builders compose the text of the standard and the compressed
 * layout, and the tests alter its counts, types, names, line breaks or length. One test also
 * compares the parser's answer for a whole file with its answer for the leading bytes declaredPart
 * keeps, which must agree. Many expected messages are exact, so rewording an error in the parser
 * means changing them here too. Expected offsets follow from the order of the names in the
 * builders.
 */
#include "app/formats/ply_header.h"

#include "app/formats/file_bytes.h"
#include "app/formats/ply_decode_params.h"

#include "app/splat/printable_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// The span views the string's own bytes and copies nothing, so the string has to outlive it. A
// temporary works within one call, as in `bytesOf(header + body)`, because it lives to the end of
// the full expression and PLYHeaderInfo owns its maps and vectors. A span kept in a variable needs
// a string that stays, as `c.bytes` does below.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Order and number both matter: as floats these 14 names fill 56 bytes, with x at 0, opacity at 12
// and f_dc_2 last at 13 * 4 = 52. Tests compute offsets and strides from that, and a header with
// just x, y and z is refused for opacity, the next name in the list.
const char* const kRequired[] = {"x",       "y",       "z",     "opacity", "scale_0",
                                 "scale_1", "scale_2", "rot_0", "rot_1",   "rot_2",
                                 "rot_3",   "f_dc_0",  "f_dc_1", "f_dc_2"};

std::string requiredProperties(const std::string& type = "float") {
  std::string text;
  for (const char* name : kRequired) text += "property " + type + " " + name + "\n";
  return text;
}

std::string restProperties(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "property float f_rest_" + std::to_string(i) + "\n";
  return text;
}

// `more` follows the vertex properties directly, so a property line in it still belongs to the
// vertex element, while an "element" line closes that element and opens another. `ending` is the
// line break after "end_header" alone; the other lines keep LF.
std::string standardHeader(const std::string& vertexProperties, const std::string& more = "",
                           const std::string& ending = "\n") {
  return "ply\nformat binary_little_endian 1.0\nelement vertex 3\n" + vertexProperties + more +
         "end_header" + ending;
}

// The two counts are independent, so a test can make them disagree: 257 vertices need
// ceil(257/256) = 2 chunks, and passing 1 gives a header to refuse. The chunk element's 18 floats
// make a 72-byte row and the vertex element's 4 uints a 16-byte row. Any sh element comes last,
// after the vertex element.
std::string compressedHeader(std::int64_t vertices, std::int64_t chunks,
                             const std::string& shElement = "") {
  std::string text = "ply\nformat binary_little_endian 1.0\nelement chunk " +
                     std::to_string(chunks) + "\n";
  for (const char* name : {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z", "min_scale_x",
                           "min_scale_y", "min_scale_z", "max_scale_x", "max_scale_y",
                           "max_scale_z", "min_r", "min_g", "min_b", "max_r", "max_g", "max_b"}) {
    text += std::string("property float ") + name + "\n";
  }
  text += "element vertex " + std::to_string(vertices) + "\n";
  for (const char* name : {"packed_position", "packed_rotation", "packed_scale", "packed_color"}) {
    text += std::string("property uint ") + name + "\n";
  }
  return text + shElement + "end_header\n";
}

// The element's row count is 3 whatever vertex count the header gives, since the tests using it
// look at the sh columns and their type. With one-byte types the offset of a column equals its
// index.
std::string shElement(int columns, const std::string& type = "uchar") {
  std::string text = "element sh 3\n";
  for (int i = 0; i < columns; ++i) {
    text += "property " + type + " f_rest_" + std::to_string(i) + "\n";
  }
  return text;
}

TEST(PLYHeader, RefusedHeaders) {
  using C = PLYError::Kind;
  const std::string good = requiredProperties();
  struct Case {
    std::string header;
    C errorCase;
    std::string text;
  };
  // Some neighbouring cases fix which check comes first. With a float packed_position and no
  // min_y, the vertex type is reported; once the type is right, the missing min_y is. A second,
  // ascii format line is refused though the first was good. 9223372036854775808 is 2^63, one more
  // than std::int64_t holds. 44 SH properties give 14 whole coefficients per channel, which is no
  // known degree, while 10 give the 3 of degree 1 but are not 9, hence two different messages.
  const Case cases[] = {
      {"ply\nformat binary_little_endian 1.0\nelement vertex 1\n", C::invalidHeader,
       "Missing 'end_header'"},
      {"ply\nend_headerX\n", C::invalidHeader, "Missing 'end_header'"},
      {"ply\ncomment \xFF\xFE\nend_header\n", C::invalidHeader, "Header is not UTF-8"},
      {"ply\ncomment \xC0\xAF overlong\nend_header\n", C::invalidHeader, "Header is not UTF-8"},
      {"ply\ncomment \xED\xA0\x80 surrogate\nend_header\n", C::invalidHeader,
       "Header is not UTF-8"},
      {"ply\nformat ascii 1.0\nelement vertex 1\n" + good + "end_header\n", C::unsupportedFormat,
       "Only binary_little_endian supported"},
      {"ply\nelement vertex 1\n" + good + "end_header\n", C::unsupportedFormat,
       "Only binary_little_endian supported"},
      {"ply\n  format binary_big_endian 1.0  \nelement vertex 1\nend_header\n",
       C::unsupportedFormat, "format: format binary_big_endian 1.0"},
      {"ply\nformat binary_little_endian 1.0\nformat ascii 1.0\nelement vertex 1\n" + good +
           "end_header\n",
       C::unsupportedFormat, "Only binary_little_endian supported"},
      {standardHeader(good, "element face 1\nproperty list uchar int vertex_indices\n"),
       C::unsupportedFormat, "PLY list properties are not supported"},
      {"ply\nformat binary_little_endian 1.0\nelement vertex\n" + good + "end_header\n",
       C::invalidHeader, "Malformed element line: element vertex"},
      {"ply\nformat binary_little_endian 1.0\nelement vertex 12a\nend_header\n",
       C::invalidHeader, "Malformed element line: element vertex 12a"},
      {"ply\nformat binary_little_endian 1.0\nelement vertex -1\n" + good + "end_header\n",
       C::invalidHeader, "Malformed element line: element vertex -1"},
      {"ply\nformat binary_little_endian 1.0\nelement face -5\nelement vertex 1\n" + good +
           "end_header\n",
       C::invalidHeader, "Malformed element line: element face -5"},
      {"ply\nformat binary_little_endian 1.0\nelement vertex 9223372036854775808\nend_header\n",
       C::invalidHeader, "Malformed element line: element vertex 9223372036854775808"},
      {"ply\nformat binary_little_endian 1.0\nelement face 1\nend_header\n", C::invalidHeader,
       "Missing 'element vertex'"},
      {"ply\nformat binary_little_endian 1.0\nelement extra 2\nproperty float a\nelement vertex 1\n" +
           good + "end_header\n",
       C::invalidHeader, "PLY element before vertex is not supported"},
      {standardHeader(requiredProperties() + "property double nx\n"), C::invalidHeader,
       "Uncompressed PLY vertex properties must be float32"},
      {standardHeader("property float X\n" + restProperties(0)), C::invalidHeader,
       "Missing required property: x"},
      {standardHeader("property float x\nproperty float y\nproperty float z\n"), C::invalidHeader,
       "Missing required property: opacity"},
      {standardHeader(good + restProperties(44)), C::invalidHeader,
       "Unsupported number of SH coefficients: 44"},
      {standardHeader(good + restProperties(10)), C::invalidHeader,
       "Incomplete SH coefficient set"},
      // A four-token list line is an ordinary property of type "list", which is not float.
      {standardHeader(good + "property list uchar vertex_indices\n"), C::invalidHeader,
       "Uncompressed PLY vertex properties must be float32"},
      {compressedHeader(257, 1), C::invalidHeader, "chunk rows do not match ceil(vertex/256)"},
      {compressedHeader(256, 2), C::invalidHeader, "chunk rows do not match ceil(vertex/256)"},
      {compressedHeader(257, 2, shElement(10)), C::invalidHeader,
       "sh columns must be 9, 24, or 45 (got 10)"},
      {compressedHeader(257, 2, shElement(9, "float")), C::invalidHeader,
       "sh properties must be uint8/uchar"},
      {compressedHeader(257, 2, shElement(9, "uint8_t")), C::unsupportedFormat,
       "Unsupported property type: uint8_t"},
      {"ply\nformat binary_little_endian 1.0\nelement chunk 1\nproperty double min_x\n"
       "element vertex 1\nproperty uint packed_position\nend_header\n",
       C::invalidHeader, "chunk properties must be float32"},
      {"ply\nformat binary_little_endian 1.0\nelement chunk 1\nproperty float min_x\n"
       "element vertex 1\nproperty float packed_position\nend_header\n",
       C::invalidHeader, "vertex properties must be uint32"},
      {"ply\nformat binary_little_endian 1.0\nelement chunk 1\nproperty float min_x\n"
       "element vertex 1\nproperty uint packed_position\nend_header\n",
       C::invalidHeader, "chunk missing prop 'min_y'"},
  };
  for (const Case& c : cases) {
    try {
      parsePLYHeader(bytesOf(c.header));
      // ADD_FAILURE records the failure and goes on, so one wrongly accepted header does not hide
      // the cases after it.
      ADD_FAILURE() << "accepted: " << c.header;
    } catch (const PLYError& e) {
      EXPECT_EQ(e.kind(), c.errorCase) << c.header;
      EXPECT_EQ(std::string(e.what()), c.text) << c.header;
    }
  }
}

TEST(PLYHeader, CompressedVertexPropertyMissing) {
  std::string header = compressedHeader(1, 1);
  // Both names are 12 characters long and the type stays uint, so the row keeps its 16 bytes and
  // its valid types. The name is then the one thing left to refuse.
  header.replace(header.find("packed_scale"), 12, "packed_other");
  try {
    parsePLYHeader(bytesOf(header));
    FAIL();
  } catch (const PLYError& e) {
    EXPECT_STREQ(e.what(), "vertex missing prop 'packed_scale'");
  }
}

TEST(PLYHeader, StandardLayout) {
  // Normals, a shuffled degree-3 SH set, comments, obj_info, blank lines and padding anywhere.
  std::vector<int> order(45);
  for (int i = 0; i < 45; ++i) order[i] = i;
  // The seed is fixed so that a failure repeats. The order it gives does not matter to the checks,
  // which look the offsets up by name.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::string rest;
  // The upper-case type must be read as float, unlike a property name: RefusedHeaders has "X" fail
  // to stand for x.
  for (int i : order) rest += "property FLOAT f_rest_" + std::to_string(i) + "\n";
  // The property line before any element must add nothing to the stride, and the words after the
  // count 42 must be ignored. The last three bytes are the body, which is why bodyOffset is
  // expected at size - 3.
  const std::string header =
      "ply\n\n  comment made by hand  \nobj_info x\nproperty float ignored_before_element\n"
      "format binary_little_endian 1.0\nelement vertex 42 extra tokens\n"
      "property float nx\nproperty float ny\nproperty float nz\n" +
      requiredProperties() + rest + "\t end_header\n" + std::string("\x01\x02\x03", 3);
  const PLYHeaderInfo info = parsePLYHeader(bytesOf(header));
  EXPECT_EQ(info.vertexCount, 42);
  // Three normals, 14 required properties and 45 SH properties, four bytes each: 4 * 62 = 248. The
  // normals come first, so x moves to 12 and f_dc_2 to 12 + 52 = 64.
  EXPECT_EQ(info.vertexStride, 4 * (3 + 14 + 45));
  EXPECT_EQ(info.bodyOffset, static_cast<std::int64_t>(header.size() - 3));
  EXPECT_FALSE(info.isCompressed);
  EXPECT_EQ(info.propertyOffsets.at("nx"), 0);
  EXPECT_EQ(info.propertyOffsets.at("x"), 12);
  EXPECT_EQ(info.propertyOffsets.at("f_dc_2"), 12 + 13 * 4);
  EXPECT_EQ(info.shDegree, 3);
  EXPECT_EQ(info.shCoeffCount, 15);
  ASSERT_EQ(info.shOffsets.size(), 45u);
  for (int i = 0; i < 45; ++i) {
    // Index i has to mean f_rest_i, not the i-th SH property of the header; the shuffle above
    // makes the two differ.
    EXPECT_EQ(info.shOffsets[i], info.propertyOffsets.at("f_rest_" + std::to_string(i)));
  }
  EXPECT_FALSE(info.chunkCount);
  EXPECT_FALSE(info.chunkStride);
  EXPECT_FALSE(info.chunkPropertyOffsets);
  EXPECT_FALSE(info.shStride);
}

TEST(PLYHeader, SHCounts) {
  struct Case {
    int rest;
    int degree;
    int coefficients;
    std::size_t offsets;
  };
  // With 1 or 2 SH properties the degree and the coefficient count are 0, yet shOffsets still
  // lists them. Its size is therefore not 3 * shCoeffCount in those cases, as it is for 9 = 3 * 3,
  // 24 = 3 * 8 and 45 = 3 * 15.
  const Case cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 0, 2}, {9, 1, 3, 9}, {24, 2, 8, 24},
                        {45, 3, 15, 45}};
  for (const Case& c : cases) {
    const PLYHeaderInfo info =
        parsePLYHeader(bytesOf(standardHeader(requiredProperties() + restProperties(c.rest))));
    EXPECT_EQ(info.shDegree, c.degree) << c.rest;
    EXPECT_EQ(info.shCoeffCount, c.coefficients) << c.rest;
    EXPECT_EQ(info.shOffsets.size(), c.offsets) << c.rest;
  }
}

TEST(PLYHeader, RestOrderIsNumeric) {
  // f_rest_2 before f_rest_10; a name whose last piece is no number sorts with key 0, keeping
  // header order among equal keys.
  std::string props = requiredProperties();
  // Nine names, so the set passes as degree 1: the number of properties decides that, even though
  // 7 and 8 are absent and f_rest_10 and f_rest_x take their places.
  for (const char* name : {"f_rest_10", "f_rest_2", "f_rest_x", "f_rest_0", "f_rest_1", "f_rest_3",
                           "f_rest_4", "f_rest_5", "f_rest_6"}) {
    props += std::string("property float ") + name + "\n";
  }
  const PLYHeaderInfo info = parsePLYHeader(bytesOf(standardHeader(props)));
  const auto& o = info.propertyOffsets;
  // f_rest_x (offset 64) precedes f_rest_0 (offset 68) because both have key 0 and x comes first
  // in the header. f_rest_10 is first in the header at 56 but sorts last; compared as text it
  // would come before f_rest_2.
  const std::vector<std::int64_t> expected = {o.at("f_rest_x"), o.at("f_rest_0"), o.at("f_rest_1"),
                                              o.at("f_rest_2"), o.at("f_rest_3"), o.at("f_rest_4"),
                                              o.at("f_rest_5"), o.at("f_rest_6"), o.at("f_rest_10")};
  EXPECT_EQ(info.shOffsets, expected);
}

TEST(PLYHeader, LineEndings) {
  const std::string lf = standardHeader(requiredProperties());
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The zero bytes stand for a body, so bodyOffset has to stop at the header's end rather than at
  // the end of the input. The CR LF form has 18 lines and ends 18 bytes later.
  const auto a = parsePLYHeader(bytesOf(lf + std::string(100, '\0')));
  const auto b = parsePLYHeader(bytesOf(crlf + std::string(100, '\0')));
  EXPECT_EQ(a.bodyOffset, static_cast<std::int64_t>(lf.size()));
  EXPECT_EQ(b.bodyOffset, static_cast<std::int64_t>(crlf.size()));
  // Only the final line break differs in the bodyOffset arithmetic of the last line.
  const std::string crlfLastOnly = lf.substr(0, lf.size() - 1) + "\r\n";
  // Here the CR before the last LF is the one extra byte, so the offset moves by exactly 1.
  // Neither input has a body, which shows that a header may end where the bytes do.
  EXPECT_EQ(parsePLYHeader(bytesOf(crlfLastOnly)).bodyOffset,
            parsePLYHeader(bytesOf(lf)).bodyOffset + 1);
}

// A damaged header can hold a word or a line of any length; the error shows its start and end.
TEST(PLYHeader, LongFileTextIsCutInTheError) {
  const std::string word(100 * 1024, 'w');
  const struct {
    std::string header, start, end;
  } cases[] = {
      {compressedHeader(257, 2, shElement(9, "uint8" + word)), "Unsupported property type: uint8www",
       "www"},
      {"ply\nformat binary_big_endian " + word + "\n" + standardHeader(requiredProperties()),
       "format: format binary_big_endian www", "www"},
      {"ply\nformat binary_little_endian 1.0\nelement " + word + "\x01 x3\nend_header\n", "Malformed element line",
       "w\\x01 x3"},
  };
  for (const auto& c : cases) {
    try {
      parsePLYHeader(bytesOf(c.header));
      ADD_FAILURE() << "accepted";
    } catch (const PLYError& e) {
      const std::string text = e.what();
      // The limit applies to the whole message in bytes, fixed words included, and not just to the
      // text quoted from the file.
      EXPECT_LE(text.size(), splat::kErrorTextLimit);
      EXPECT_TRUE(text.starts_with(c.start)) << text;
      EXPECT_TRUE(text.ends_with(c.end)) << text;
      // These three bytes are the UTF-8 form of the ellipsis that marks the cut. In the last case
      // the control byte 0x01 must also appear escaped, as the four characters \x01.
      EXPECT_NE(text.find("\xE2\x80\xA6"), std::string::npos) << text;
    }
  }
}

TEST(PLYHeader, SearchIsBoundedAndTakesTheFirstEnd) {
  // A CR LF header followed by a body that happens to hold "end_header" LF: the header's own end
  // counts, not the later LF form.
  const std::string header = standardHeader(requiredProperties(), "", "\r\n");
  const std::string body = std::string(64, '\x7f') + "end_header\n" + std::string(64, '\x80');
  EXPECT_EQ(parsePLYHeader(bytesOf(header + body)).bodyOffset,
            static_cast<std::int64_t>(header.size()));

  // The end must lie within the search limit.
  const std::string padding = "comment " + std::string(headread::kMostHeadReadBytes, 'p') + "\n";
  // The comment alone is longer than the limit, so the end_header after it lies beyond the
  // searched bytes, however valid the rest is.
  EXPECT_THROW(parsePLYHeader(bytesOf("ply\n" + padding + standardHeader(requiredProperties()))),
               PLYError);
  // "ply\ncomment " and "\nend_header\n" are 12 bytes each, hence the 24 taken off: the final LF
  // is the last byte within the limit. "tail" then makes the file reach past the limit, which must
  // not matter.
  const std::string justFits =
      "ply\ncomment " + std::string(headread::kMostHeadReadBytes - 24, 'p') + "\nend_header\n";
  ASSERT_EQ(justFits.size(), headread::kMostHeadReadBytes);
  try {
    parsePLYHeader(bytesOf(justFits + "tail"));
    FAIL();
  } catch (const PLYError& e) {
    // The text has no format line, so a complaint about the format can come only after the end was
    // found.
    EXPECT_STREQ(e.what(), "Only binary_little_endian supported");  // found the end
  }
  std::string endsPastLimit = "ply\ncomment " + std::string(headread::kMostHeadReadBytes - 24, 'p') +
                              "\nend_header\r\n";  // the LF falls one byte past the limit
  ASSERT_EQ(endsPastLimit.size(), headread::kMostHeadReadBytes + 1);
  try {
    parsePLYHeader(bytesOf(endsPastLimit));
    FAIL();
  } catch (const PLYError& e) {
    // The bytes past the limit were never searched: the refusal says where the search stopped.
    EXPECT_STREQ(e.what(), "Missing 'end_header' within the first 16 MiB");
  }
  // This input is shorter than the limit, so the message must not name one.
  try {
    parsePLYHeader(bytesOf("ply\ncomment no end\n"));
    FAIL();
  } catch (const PLYError& e) {
    EXPECT_STREQ(e.what(), "Missing 'end_header'");  // searched to the end
  }
}

// Outcome of the parser as a line: its body offset, stride, count and degree, or its refusal.
std::string parseOutcome(std::span<const std::uint8_t> bytes) {
  // Turning a record or a refusal into one line lets a single EXPECT_EQ compare two reads, even
  // when one succeeds and the other throws. Other exceptions pass through and fail the test.
  try {
    const PLYHeaderInfo info = parsePLYHeader(bytes);
    return "body " + std::to_string(info.bodyOffset) + " stride " + std::to_string(info.vertexStride) + " count " +
           std::to_string(info.vertexCount) + " degree " + std::to_string(info.shDegree);
  } catch (const PLYError& e) {
    return std::string("refused: ") + e.what();
  }
}

// A header is found wherever it ends within the limit, from the leading bytes its readers hold
// (the first read, then more while no end is in them), and what those bytes answer is what the
// whole file answers: headers whose comments outgrow the first read, a compressed one among them,
// and files whose end lies past the limit or nowhere.
TEST(PLYHeader, AHeaderOfAnyLengthIsReadFromTheBytesItsReadersHold) {
  const auto commented = [](std::size_t comment) {
    return comment == 0 ? std::string() : "comment " + std::string(comment, 'c') + "\n";
  };
  const auto standard = [&](std::size_t comment) {
    std::string text = "ply\nformat binary_little_endian 1.0\n" + commented(comment) + "element vertex 3\n" +
                       requiredProperties() + "end_header\n";
    // Three rows of 14 floats, 168 bytes, as the header declares. The filler byte is '?', so the
    // body cannot contain a second "end_header".
    return text + std::string(3 * 14 * 4, '\x3f');
  };
  const auto compressed = [&](std::size_t comment) {
    std::string text = compressedHeader(300, 2);
    // Position 4 is just after "ply\n", so the long comment pushes even the format line and the
    // chunk element beyond the first read.
    text.insert(4, commented(comment));
    return text + std::string(2 * 72 + 300 * 16, '\x3f');
  };
  const std::size_t firstRead = kPLYHeaderFirstRead;
  // In `standard`, the fixed text adds 366 bytes to a non-empty comment's letters. With firstRead
  // - 512 the header ends 146 bytes before the first read does, and its 168 body bytes carry the
  // file 22 bytes past it. With firstRead + 10 the header itself ends 376 bytes past it, so the
  // prefix has to grow.
  const struct {
    const char* name;
    std::string bytes;
    std::string outcome;  // of the whole file; empty: a header taken
  } cases[] = {
      {"a small header", standard(0), ""},
      {"a header ending at the first read", standard(firstRead - 512), ""},
      {"a header just past the first read", standard(firstRead + 10), ""},
      {"a 3 MiB header", standard(3 << 20), ""},
      {"a compressed 5 MiB header", compressed(5 << 20), ""},
      {"a header ending just inside the limit", standard(headread::kMostHeadReadBytes - 700), ""},
      {"a header ending past the limit", standard(headread::kMostHeadReadBytes),
       "refused: Missing 'end_header' within the first 16 MiB"},
      {"no end at all", "ply\n" + commented(2 << 20), "refused: Missing 'end_header'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = parseOutcome(bytesOf(c.bytes));
    if (c.outcome.empty()) {
      EXPECT_FALSE(whole.starts_with("refused")) << whole;
    } else {
      EXPECT_EQ(whole, c.outcome);
    }
    // plyDeclaredBytes is asked first, then plyHeaderExtent below. Both parts must parse as the
    // whole file does, refusals included: a part cut short must not turn "within the first 16 MiB"
    // into the plain message.
    const std::span<const std::uint8_t> held = declaredPart(bytesOf(c.bytes), plyDeclaredBytes);
    EXPECT_EQ(parseOutcome(held), whole);
    // The header alone is held through its end, and no further than twice it (or the first read).
    const std::span<const std::uint8_t> header = declaredPart(bytesOf(c.bytes), plyHeaderExtent);
    EXPECT_EQ(parseOutcome(header), whole);
    // The first read is the least the bound allows, as a short header may still be held with that
    // much. For the header ending past the limit kPLYHeaderWindow decides: the part may exceed it
    // by one byte at most, though the file runs on for hundreds more.
    EXPECT_LE(header.size(), std::max(firstRead, std::min(2 * c.bytes.size(), kPLYHeaderWindow)) + 1);
  }
}

TEST(PLYHeader, EndHeaderInsideALineDropsTheOpenElement) {
  // The matched bytes end a longer line, so no line equals "end_header": the element being read
  // is not added.
  const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 1\n" +
                             requiredProperties() + "comment x end_header\n";
  try {
    parsePLYHeader(bytesOf(header));
    FAIL();
  } catch (const PLYError& e) {
    // This message, and not "Missing 'end_header'", shows that the search did match the bytes
    // inside the comment line and that the refusal came later, from the elements.
    EXPECT_STREQ(e.what(), "Missing 'element vertex'");
  }
}

// The literal is split before "format" because the letter f is a hex digit and would be taken into
// the escape \xA8. The bytes E2 80 A8 are U+2028 and C2 A0 are the no-break space, which must go
// before the format line is compared.
TEST(PLYHeader, UnicodeLineBreaksAndWhiteSpace) {
  // U+2028 splits lines; NO-BREAK SPACE is trimmed; a tab inside a line stays in its token.
  const std::string header = "ply\xE2\x80\xA8" "format binary_little_endian 1.0\xC2\xA0\n"
                             "element vertex 2\n" + requiredProperties() +
                             "property float\ttabbed\nend_header\n";
  const PLYHeaderInfo info = parsePLYHeader(bytesOf(header));
  EXPECT_EQ(info.vertexCount, 2);
  EXPECT_EQ(info.propertyOffsets.count("float\ttabbed"), 0u);
  // "property float\ttabbed" has two tokens only, so it is ignored.
  EXPECT_EQ(info.vertexStride, 14 * 4);
}

TEST(PLYHeader, RepeatedNamesAndElements) {
  // A repeated property name keeps the later offset; a repeated element name: the first counts.
  const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 2\n" +
                             requiredProperties() + "property float x\n" +
                             "element vertex 99\nproperty float y\nend_header\n";
  const PLYHeaderInfo info = parsePLYHeader(bytesOf(header));
  EXPECT_EQ(info.vertexCount, 2);
  // The first x is at 0 and the repeated one follows the 14 required floats, at 56. Both still
  // take room in the row, so the stride is 60. The y of the second vertex element adds nothing.
  EXPECT_EQ(info.propertyOffsets.at("x"), 14 * 4);
  EXPECT_EQ(info.vertexStride, 15 * 4);
}

TEST(PLYHeader, CompressedLayouts) {
  struct Case {
    std::int64_t vertices;
    std::int64_t chunks;
    int shColumns;
  };
  // The chunk counts are ceil(vertices / 256) on both sides of a boundary: 256 gives 1, 257 gives
  // 2, and 0 vertices need 0 chunks and are accepted.
  const Case cases[] = {{0, 0, 0}, {256, 1, 0}, {257, 2, 9}, {300, 2, 24}, {1, 1, 45}};
  for (const Case& c : cases) {
    const PLYHeaderInfo info = parsePLYHeader(bytesOf(
        compressedHeader(c.vertices, c.chunks, c.shColumns ? shElement(c.shColumns) : "")));
    EXPECT_TRUE(info.isCompressed);
    EXPECT_EQ(info.vertexCount, c.vertices);
    EXPECT_EQ(info.vertexStride, 16);
    EXPECT_EQ(info.chunkCount, c.chunks);
    EXPECT_EQ(info.chunkStride, 72);
    // max_b is the last of 18 floats, 17 * 4 = 68. Likewise packed_color is the last of four
    // uints, at 12.
    EXPECT_EQ(info.chunkPropertyOffsets->at("max_b"), 68);
    EXPECT_EQ(info.propertyOffsets.at("packed_color"), 12);
    EXPECT_EQ(info.shCoeffCount, c.shColumns / 3);
    EXPECT_EQ(info.shDegree, c.shColumns == 0 ? 0 : c.shColumns == 9 ? 1 : c.shColumns == 24 ? 2 : 3);
    ASSERT_EQ(info.shOffsets.size(), static_cast<std::size_t>(c.shColumns));
    // Offsets count from the start of an sh row, not a vertex row. The columns are one byte each,
    // so the offset is the index and the stride below is the number of columns.
    for (int i = 0; i < c.shColumns; ++i) EXPECT_EQ(info.shOffsets[i], i);
    if (c.shColumns) {
      EXPECT_EQ(info.shStride, c.shColumns);
    } else {
      EXPECT_FALSE(info.shStride);
    }
  }
}

}  // namespace
}  // namespace nimbrel
