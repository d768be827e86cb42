/*
 * Reads the text header of a PLY file and works out where the body starts and how its rows are
 * laid out. parsePLYHeader finds the header's end, decodes it, gathers elements and properties
 * line by line, and hands them to finishCompressed when there is a chunk element, else to
 * finishUncompressed. Those two check types and required names, then fill in strides, offsets and
 * SH data. plyHeaderExtent answers just the header's length from a prefix of the file, through the
 * same findBodyOffset, so both agree on where the body begins.
 */
#include "app/formats/ply_header.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "app/base/utf8.h"
#include "app/formats/name_case.h"

namespace nimbrel {

namespace {

// The end of the header: the earliest "end_header" whose LF or CR LF ends within the first
// headread::kMostHeadReadBytes bytes. Bounded so a header-less or CR LF file is not scanned
// through its body, where binary data could hold the bytes by chance.
std::optional<std::size_t> findBodyOffset(std::span<const std::uint8_t> bytes) {
  static constexpr char kMarker[] = "end_header";
  // sizeof counts the terminating zero, so one is taken off: 11 - 1 = 10.
  constexpr std::size_t kMarkerLength = sizeof kMarker - 1;
  const std::size_t window = std::min(bytes.size(), headread::kMostHeadReadBytes);
  // The strict comparison leaves at least one byte behind the marker, so bytes[after] lies inside
  // the window.
  for (std::size_t i = 0; i + kMarkerLength < window; ++i) {
    if (std::memcmp(bytes.data() + i, kMarker, kMarkerLength) != 0) continue;
    const std::size_t after = i + kMarkerLength;
    if (bytes[after] == '\n') return after + 1;
    // A CR as the window's last byte gives no match, since its LF is not visible yet; with a
    // longer prefix the same place is tried again. A marker followed by anything else is passed
    // over and the search goes on.
    if (bytes[after] == '\r' && after + 1 < window && bytes[after + 1] == '\n') return after + 2;
  }
  return std::nullopt;
}

// The header as scalars; none unless it is strict UTF-8 throughout.
std::optional<std::u32string> decodeUTF8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is enough room for the scalars.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = base::decodeUtf8Scalar(text, i);
    if (!scalar) return std::nullopt;
    out.push_back(scalar->value);
    i += scalar->length;
  }
  return out;
}

// Undoes decodeUTF8, choosing one to four bytes by the scalar's size. U+00E9 takes the two-byte
// branch: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Surrogates and values above U+10FFFF are not
// tested for; the parser passes in only text that came through decodeUTF8.
std::string encodeUTF8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Besides LF, VT, FF and CR, this takes U+0085 and the Unicode line and paragraph separators. CR
// LF counts as two breaks; the empty line between them is skipped by the parser.
bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Unicode white space and line breaks.
bool isWhiteSpace(char32_t c) {
  return c == 0x09 || isLineBreak(c) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works on scalars, so a multi-byte space such as U+00A0 is removed whole. The result is a view
// into the caller's text, and a line of nothing but white space becomes empty.
std::u32string_view trim(std::u32string_view line) {
  while (!line.empty() && isWhiteSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isWhiteSpace(line.back())) line.remove_suffix(1);
  return line;
}

// A run of spaces yields no empty tokens, so "property  float x" still gives three. Only the plain
// space separates: a tab stays inside its token.
std::vector<std::string> splitAtSpaces(std::string_view line) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) tokens.emplace_back(line.substr(start, end - start));
    // After the last piece this becomes size + 1, which ends the loop; a start equal to the size
    // is still a valid argument to find.
    start = end + 1;
  }
  return tokens;
}

}  // namespace

// Accepts untrimmed lines and extra spaces between the words, but not a fourth word or another
// version. A blank line answers false.
bool isSupportedPLYFormatLine(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return false;
  // The second search cannot fail, because the first has already found a character that is not
  // white space.
  line = line.substr(first, line.find_last_not_of(" \t\r\n\v\f") - first + 1);
  const std::vector<std::string> tokens = splitAtSpaces(line);
  return tokens.size() == 3 && tokens[0] == "format" && tokens[1] == "binary_little_endian" && tokens[2] == "1.0";
}

namespace {

// A decimal integer with an optional sign, digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches empty text and a lone sign, which would otherwise come out as 0.
  if (text.empty()) return std::nullopt;
  // Accumulate downwards so the most negative value is representable.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "12" runs through 0, -1 and -12 and is negated after the loop; "-12" stays as it is.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (!negative) {
    // The most negative value has no positive counterpart: 9223372036854775808 is refused without
    // a minus sign and accepted with one.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// One header element with its properties in file order. props[i] and typeHints[i] describe the
// same property, so the two vectors must grow together.
struct Elem {
  std::string name;
  std::int64_t count = 0;
  std::vector<std::string> props;
  std::vector<std::string> typeHints;
};

// Bytes per value of a type name, ignoring case. An unknown name gives empty, which rowLayout
// turns into an exception.
std::optional<std::int64_t> propertyTypeSize(const std::string& typeName) {
  const std::string t = lowercaseForNameMatch(typeName);
  if (t == "uchar" || t == "uint8" || t == "uchar8" || t == "char" || t == "int8") return 1;
  if (t == "ushort" || t == "uint16" || t == "short" || t == "int16") return 2;
  if (t == "uint" || t == "uint32" || t == "uint32_t" || t == "int" || t == "int32" ||
      t == "int32_t" || t == "float" || t == "float32") {
    return 4;
  }
  if (t == "double" || t == "float64") return 8;
  return std::nullopt;
}

// True for an element without properties as well; the callers' checks for required names catch
// that case.
bool allFloat(const Elem& e) {
  return std::all_of(e.typeHints.begin(), e.typeHints.end(), [](const std::string& t) {
    const std::string l = lowercaseForNameMatch(t);
    return l == "float" || l == "float32";
  });
}

bool allUInt32(const Elem& e) {
  return std::all_of(e.typeHints.begin(), e.typeHints.end(), [](const std::string& t) {
    const std::string l = lowercaseForNameMatch(t);
    return l == "uint" || l == "uint32" || l == "uint32_t";
  });
}

bool allBytes(const Elem& e) {
  return std::all_of(e.typeHints.begin(), e.typeHints.end(), [](const std::string& t) {
    const std::string l = lowercaseForNameMatch(t);
    // Searches within the type name instead of comparing the whole of it, so "uchar8" passes. A
    // longer name that propertyTypeSize does not know passes too, and is then refused by
    // rowLayout.
    return l.find("uchar") != std::string::npos || l.find("uint8") != std::string::npos;
  });
}

// Byte positions within one row, packed without padding: float x, float y, uchar r give offsets 0,
// 4 and 8 and a stride of 9.
struct RowLayout {
  std::int64_t stride = 0;
  std::map<std::string, std::int64_t> offsets;
};

// Property sizes are at most 8 and the header is at most 16 MiB, so the running offset cannot
// overflow.
RowLayout rowLayout(const Elem& e) {
  RowLayout layout;
  for (std::size_t i = 0; i < e.props.size(); ++i) {
    const auto size = propertyTypeSize(e.typeHints[i]);
    if (!size) throw PLYError::unsupportedFormat("Unsupported property type: " + e.typeHints[i]);
    layout.offsets[e.props[i]] = layout.stride;  // a repeated name keeps the later offset
    layout.stride += *size;
  }
  return layout;
}

// The numeric key of an f_rest_ name: its last "_"-separated piece as a signed decimal, else 0.
std::int64_t shRestKey(const std::string& name) {
  std::string_view last = "0";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('_', start);
    if (end == std::string::npos) end = name.size();
    // "f_rest_12" ends with "12" and gives 12. Empty pieces are skipped, so "f_rest_" is left with
    // "rest", which is no number and gives 0.
    if (end > start) last = std::string_view(name).substr(start, end - start);
    start = end + 1;
  }
  return parseSignedDecimal(last).value_or(0);
}

// The first element of that name wins. The pointer leads into the vector, so the vector must not
// change while the result is in use.
const Elem* findElement(const std::vector<Elem>& elements, std::string_view name) {
  for (const Elem& e : elements) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void finishUncompressed(const Elem& vertex, PLYHeaderInfo& info) {
  if (!allFloat(vertex)) {
    throw PLYError::invalidHeader("Uncompressed PLY vertex properties must be float32");
  }
  // The float check has passed, so every property here is 4 bytes wide and rowLayout finds a size
  // for each.
  RowLayout layout = rowLayout(vertex);
  info.vertexStride = layout.stride;
  info.propertyOffsets = std::move(layout.offsets);
  static const char* const kRequired[] = {"x",     "y",     "z",     "opacity", "scale_0",
                                          "scale_1", "scale_2", "rot_0", "rot_1",   "rot_2",
                                          "rot_3", "f_dc_0", "f_dc_1", "f_dc_2"};
  for (const char* name : kRequired) {
    if (!info.propertyOffsets.count(name)) {
      throw PLYError::invalidHeader(std::string("Missing required property: ") + name);
    }
  }
  std::vector<std::string> rest;
  for (const std::string& name : vertex.props) {
    if (name.rfind("f_rest_", 0) == 0) rest.push_back(name);
  }
  // Numeric order puts f_rest_2 before f_rest_10, which text order would not. The sort is stable,
  // so names with equal keys keep their header order.
  std::stable_sort(rest.begin(), rest.end(), [](const std::string& a, const std::string& b) {
    return shRestKey(a) < shRestKey(b);
  });
  const std::size_t n = rest.size();
  // Coefficients per colour channel. A degree d has (d + 1)^2 - 1 of them beyond the constant
  // term, hence 3, 8 and 15 below: 45 properties give k = 15 and degree 3.
  const std::size_t k = n / 3;
  int degree;
  switch (k) {
    case 0: degree = 0; break;
    case 3: degree = 1; break;
    case 8: degree = 2; break;
    case 15: degree = 3; break;
    default:
      throw PLYError::invalidHeader("Unsupported number of SH coefficients: " + std::to_string(n));
  }
  // The division drops a remainder: 10 properties give k = 3 and get past the switch, but 10 is
  // not 9.
  if (k != 0 && n != 3 * k) throw PLYError::invalidHeader("Incomplete SH coefficient set");
  for (const std::string& name : rest) {
    const auto it = info.propertyOffsets.find(name);
    if (it == info.propertyOffsets.end()) {
      throw PLYError::invalidHeader("Missing SH property offsets");
    }
    // Follows the sorted names, so the offsets are in coefficient order wherever the header places
    // the properties.
    info.shOffsets.push_back(it->second);
  }
  info.shCoeffCount = static_cast<int>(k);
  info.shDegree = degree;
}

void finishCompressed(const Elem& vertex, const Elem& chunk, const Elem* sh, PLYHeaderInfo& info) {
  // Integer ceiling: exact for every count, where a double quotient would round above 2^53.
  const std::int64_t v = vertex.count;
  // 300 vertices give 1 + 1 = 2 chunks, 256 give 1 and 0 give 0. Adding 255 before dividing could
  // overflow for the largest counts; this form cannot.
  const std::int64_t expectedChunks = v / 256 + (v % 256 > 0 ? 1 : 0);
  if (chunk.count != expectedChunks) {
    throw PLYError::invalidHeader("chunk rows do not match ceil(vertex/256)");
  }
  if (!allFloat(chunk)) throw PLYError::invalidHeader("chunk properties must be float32");
  if (!allUInt32(vertex)) throw PLYError::invalidHeader("vertex properties must be uint32");
  RowLayout chunkLayout = rowLayout(chunk);
  RowLayout vertexLayout = rowLayout(vertex);
  static const char* const kChunkProps[] = {
      "min_x",       "min_y",       "min_z",       "max_x",       "max_y",       "max_z",
      "min_scale_x", "min_scale_y", "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z",
      "min_r",       "min_g",       "min_b",       "max_r",       "max_g",       "max_b"};
  // All 18 range names are required here, although makeCompressedPLYDecodeParams itself would
  // accept a table that lacks some.
  for (const char* name : kChunkProps) {
    if (!chunkLayout.offsets.count(name)) {
      throw PLYError::invalidHeader(std::string("chunk missing prop '") + name + "'");
    }
  }
  static const char* const kVertexProps[] = {"packed_position", "packed_rotation", "packed_scale",
                                             "packed_color"};
  for (const char* name : kVertexProps) {
    if (!vertexLayout.offsets.count(name)) {
      throw PLYError::invalidHeader(std::string("vertex missing prop '") + name + "'");
    }
  }
  info.vertexStride = vertexLayout.stride;
  info.propertyOffsets = std::move(vertexLayout.offsets);
  if (sh != nullptr) {
    // Three channels of 3, 8 or 15 coefficients make the 9, 24 or 45 columns; c / 3 below gives
    // the count per channel.
    const std::size_t c = sh->props.size();
    if (c != 9 && c != 24 && c != 45) {
      throw PLYError::invalidHeader("sh columns must be 9, 24, or 45 (got " + std::to_string(c) +
                                    ")");
    }
    if (!allBytes(*sh)) throw PLYError::invalidHeader("sh properties must be uint8/uchar");
    const RowLayout shLayout = rowLayout(*sh);
    info.shStride = shLayout.stride;
    info.shCoeffCount = static_cast<int>(c / 3);
    info.shDegree = c == 9 ? 1 : c == 24 ? 2 : 3;
    // Offsets in header order: walk the properties again rather than the name map, which holds
    // one entry per distinct name.
    std::int64_t running = 0;
    for (const std::string& type : sh->typeHints) {
      info.shOffsets.push_back(running);
      // rowLayout has already thrown for a type without a known size, so the dereference is valid.
      running += *propertyTypeSize(type);
    }
  }
  // sectionsEnd and the compressed parameter block depend on these three fields;
  // finishUncompressed leaves them unset.
  info.chunkCount = chunk.count;
  info.chunkStride = chunkLayout.stride;
  info.chunkPropertyOffsets = std::move(chunkLayout.offsets);
}

}  // namespace

namespace {

// `searched` is the number of bytes offered, not the number scanned. A length equal to the limit
// was searched in full and gets the plain message.
std::string missingEndHeader(std::size_t searched) {
  // Past the limit the rest of the file was never searched: saying it has no end would be a guess.
  if (searched > headread::kMostHeadReadBytes) {
    return "Missing 'end_header' within the first " + std::to_string(headread::kMostHeadReadBytes >> 20) +
           " MiB";
  }
  return "Missing 'end_header'";
}

}  // namespace

DeclaredAnswer plyHeaderExtent(headread::HeadSource& file) {
  return headread::answerFromPrefix<std::uint64_t>(file, kPLYHeaderBounds, [](std::span<const std::uint8_t> head, bool complete) {
    // The earliest end found in a prefix is the whole file's: a line that might still end where the
    // prefix breaks off lies after it.
    if (const auto end = findBodyOffset(head)) return DeclaredAnswer::found(*end);
    // A refusal waits for `complete`: until then, a missing marker may just lie further on.
    if (complete) return DeclaredAnswer::refusal(missingEndHeader(head.size()));
    // One byte more than this prefix is the smallest request that can change the answer.
    return DeclaredAnswer::needs(head.size() + 1);
  });
}

PLYHeaderInfo parsePLYHeader(std::span<const std::uint8_t> bytes) {
  // Measured in bytes before decoding, because a non-ASCII comment makes scalar positions differ
  // from file positions.
  const auto bodyOffset = findBodyOffset(bytes);
  if (!bodyOffset) {
    throw PLYError::invalidHeader(missingEndHeader(bytes.size()));
  }
  // Stops at the body, whose binary data would rarely pass as UTF-8.
  const auto text = decodeUTF8(bytes.first(*bodyOffset));
  if (!text) throw PLYError::invalidHeader("Header is not UTF-8");

  bool binaryLittleEndian = false;
  std::vector<Elem> elements;
  // The element whose properties are being read. It moves into `elements` at the next element line
  // or at end_header.
  std::optional<Elem> current;

  std::size_t lineStart = 0;
  const std::u32string_view all(*text);
  while (lineStart <= all.size()) {
    std::size_t lineEnd = lineStart;
    while (lineEnd < all.size() && !isLineBreak(all[lineEnd])) ++lineEnd;
    const std::u32string_view rawLine = all.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;

    const std::string line = encodeUTF8(trim(rawLine));
    if (line.empty()) continue;
    // Handled before the line is split, so a comment's words are not taken for keywords.
    if (line == "ply" || line.rfind("comment", 0) == 0 || line.rfind("obj_info", 0) == 0) continue;
    if (line == "end_header") {
      // No further element line follows to store the last element, so without this push it would
      // be lost.
      if (current) elements.push_back(std::move(*current));
      current.reset();
      break;
    }
    const std::vector<std::string> tokens = splitAtSpaces(line);
    if (tokens.empty()) continue;
    const std::string& keyword = tokens[0];
    if (keyword == "format") {
      if (isSupportedPLYFormatLine(line)) {
        binaryLittleEndian = true;
      } else if (line.find("ascii") != std::string::npos) {
        // ASCII is noted rather than refused on the spot; the test after the loop throws. With
        // several format lines the last of these two kinds decides.
        binaryLittleEndian = false;
      } else {
        throw PLYError::unsupportedFormat("format: " + line);
      }
    } else if (keyword == "element") {
      if (current) elements.push_back(std::move(*current));
      // Moving the value out leaves the optional engaged, so the reset is what marks it empty.
      current.reset();
      // A line with fewer than three words takes the same path as a bad number. Once a count
      // exists, tokens[1] is known to exist too.
      const auto count = tokens.size() >= 3 ? parseSignedDecimal(tokens[2]) : std::nullopt;
      // A negative row count has no meaning for any body reader; it is refused here rather than
      // reaching their size arithmetic.
      if (!count || *count < 0) {
        throw PLYError::invalidHeader("Malformed element line: " + line);
      }
      current = Elem{tokens[1], *count, {}, {}};
    } else if (keyword == "property") {
      if (!current || tokens.size() < 3) continue;
      // A list's length varies from row to row, so no fixed stride could be computed for it.
      if (tokens.size() >= 5 && tokens[1] == "list") {
        throw PLYError::unsupportedFormat("PLY list properties are not supported");
      }
      current->typeHints.push_back(tokens[1]);
      current->props.push_back(tokens.back());
    }
  }

  // The flag starts out false, so a header without any format line is refused here as well.
  if (!binaryLittleEndian) {
    throw PLYError::unsupportedFormat("Only binary_little_endian supported");
  }
  // These pointers lead into `elements`, which no longer changes from here on.
  const Elem* vertex = findElement(elements, "vertex");
  if (vertex == nullptr) throw PLYError::invalidHeader("Missing 'element vertex'");
  const Elem* chunk = findElement(elements, "chunk");
  const Elem* sh = findElement(elements, "sh");

  PLYHeaderInfo info;
  info.vertexCount = vertex->count;
  info.bodyOffset = static_cast<std::int64_t>(*bodyOffset);
  // The presence of a chunk element alone selects the compressed layout; an sh element is used
  // only along with it.
  info.isCompressed = chunk != nullptr;
  if (chunk != nullptr) {
    finishCompressed(*vertex, *chunk, sh, info);
  } else {
    // Vertex rows are read from the start of the body: rows of an earlier element would be taken
    // for splats.
    if (&elements.front() != vertex) {
      throw PLYError::invalidHeader("PLY element before vertex is not supported");
    }
    finishUncompressed(*vertex, info);
  }
  return info;
}

}  // namespace nimbrel
