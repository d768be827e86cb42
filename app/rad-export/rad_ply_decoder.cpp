#include "app/rad-export/rad_ply_decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/formats/ply_decode_params.h"
#include "app/formats/ply_header.h"
#include "app/base/utf8.h"
#include "app/rad-export/rad_compressed_ply_decoder.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/splat/byte_cursor.h"
#include "app/splat/splat_scene_point.h"

namespace nimbrel {

namespace {

constexpr float kDefaultLogScale = -4.6051702f;  // ln 0.01 in single precision
constexpr float kSHC0 = 0.2820948f;

enum class Scalar { i8, u8, i16, u16, i32, u32, f32, f64, unknown };

Scalar scalarOf(std::string_view type) {
  if (type == "char" || type == "int8") return Scalar::i8;
  if (type == "uchar" || type == "uint8") return Scalar::u8;
  if (type == "short" || type == "int16") return Scalar::i16;
  if (type == "ushort" || type == "uint16") return Scalar::u16;
  if (type == "int" || type == "int32") return Scalar::i32;
  if (type == "uint" || type == "uint32") return Scalar::u32;
  if (type == "float" || type == "float32") return Scalar::f32;
  if (type == "double" || type == "float64") return Scalar::f64;
  return Scalar::unknown;
}

int sizeOf(Scalar s) {
  switch (s) {
    case Scalar::i8:
    case Scalar::u8: return 1;
    case Scalar::i16:
    case Scalar::u16: return 2;
    case Scalar::i32:
    case Scalar::u32:
    case Scalar::f32: return 4;
    case Scalar::f64: return 8;
    case Scalar::unknown: return 0;
  }
  return 0;
}

template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The caller has checked the bytes exist.
float valueAt(const std::uint8_t* p, Scalar s) {
  switch (s) {
    case Scalar::i8: return static_cast<float>(load<std::int8_t>(p));
    case Scalar::u8: return static_cast<float>(load<std::uint8_t>(p));
    case Scalar::i16: return static_cast<float>(load<std::int16_t>(p));
    case Scalar::u16: return static_cast<float>(load<std::uint16_t>(p));
    case Scalar::i32: return static_cast<float>(load<std::int32_t>(p));
    case Scalar::u32: return static_cast<float>(load<std::uint32_t>(p));
    case Scalar::f32: return load<float>(p);
    case Scalar::f64: return static_cast<float>(load<double>(p));
    case Scalar::unknown: return 0;
  }
  return 0;
}

[[noreturn]] void fail(const std::string& message) { throw RADArtifactError::invalidPLY(message); }


// Lines split at every line break the header may use (LF, CR, CRLF, VT, FF, NEL, LS, PS); empty
// lines dropped.
std::vector<std::string_view> headerLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  auto cut = [&](std::size_t end, std::size_t next) {
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = i = next;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
    } else if (c == '\n' || c == '\v' || c == '\f') {
      cut(i, i + 1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, i + 2);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(i, i + 3);
    } else {
      ++i;
    }
  }
  cut(text.size(), text.size());
  return lines;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::int64_t decimalOrZero(std::string_view word) {
  std::int64_t value = 0;
  const char* begin = word.data();
  if (!word.empty() && word[0] == '+') ++begin;  // a leading + is still a decimal integer
  const auto [end, error] = std::from_chars(begin, word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return 0;
  return value;
}

// A property found in the header, ready for the row loop.
struct Field {
  std::int64_t offset = -1;  // -1: absent
  Scalar type = Scalar::unknown;
  bool present() const { return offset >= 0; }
};

}  // namespace

std::optional<std::int64_t> RADPLYDecoder::headerEnd(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kTag = "end_header";
  const auto window = bytes.first(std::min(bytes.size(), headread::kMostHeadReadBytes));
  const auto it = std::search(window.begin(), window.end(), kTag.begin(), kTag.end());
  if (it == window.end()) return std::nullopt;
  auto offset = static_cast<std::int64_t>(it - bytes.begin()) + static_cast<std::int64_t>(kTag.size());
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (offset < size && bytes[offset] == 0x0D) ++offset;
  if (offset < size && bytes[offset] == 0x0A) ++offset;
  return offset;
}

int RADPLYDecoder::byteSize(std::string_view type) { return sizeOf(scalarOf(type)); }

std::optional<float> RADPLYDecoder::readValue(std::span<const std::uint8_t> bytes,
                                              std::int64_t offset, std::string_view type) {
  const Scalar s = scalarOf(type);
  if (s == Scalar::unknown || offset < 0 ||
      offset > static_cast<std::int64_t>(bytes.size()) - sizeOf(s)) {
    return std::nullopt;
  }
  return valueAt(bytes.data() + offset, s);
}

double RADPLYDecoder::readFloat64(std::span<const std::uint8_t> bytes, std::int64_t offset) {
  return load<double>(bytes.data() + offset);
}

namespace {

// The header's opening checks, shared by both export roads: terminator, UTF-8, magic and the one
// format line the export reads. The lines point into `bytes`.
std::vector<std::string_view> checkedHeaderLines(std::span<const std::uint8_t> bytes, std::int64_t& end) {
  const auto found = RADPLYDecoder::headerEnd(bytes);
  if (!found) {
    // Past the limit the rest of the file was never searched: saying it has none would be a guess.
    if (bytes.size() > headread::kMostHeadReadBytes) {
      fail("Missing PLY header terminator within the first " +
           std::to_string(headread::kMostHeadReadBytes >> 20) + " MiB.");
    }
    fail("Missing PLY header terminator.");
  }
  end = *found;
  const auto header = bytes.first(static_cast<std::size_t>(end));
  if (!base::isValidUtf8(header)) fail("PLY header is not UTF-8.");
  auto lines = headerLines(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  if (lines.empty() || lines[0] != "ply") fail("Missing PLY magic.");
  if (std::none_of(lines.begin(), lines.end(), [](std::string_view line) { return isSupportedPLYFormatLine(line); })) {
    fail("Only binary_little_endian PLY is supported.");
  }
  return lines;
}

}  // namespace

void RADPLYDecoder::checkHeaderStart(std::span<const std::uint8_t> bytes) {
  std::int64_t end = 0;
  checkedHeaderLines(bytes, end);
}

namespace {

// The standard layout as the header declares it: the vertex rows from the end of the header.
struct StandardLayout {
  std::int64_t bodyOffset = 0;
  std::int64_t vertexCount = 0;
  std::int64_t stride = 0;
  std::vector<RADPLYDecoder::Property> properties;
};

// The header as decode reads it: the shared parser's result for the compressed layout (which has a
// reader of its own), else the standard layout read here with this reader's own messages. Both
// need the exact format line, as the GPU road does. Throws RADArtifactError::invalidPLY.
std::variant<PLYHeaderInfo, StandardLayout> readHeader(std::span<const std::uint8_t> bytes) {
  std::int64_t endOffset = 0;
  const auto lines = checkedHeaderLines(bytes, endOffset);
  std::optional<PLYHeaderInfo> shared;
  std::string sharedError;
  try {
    shared = parsePLYHeader(bytes);
  } catch (const std::exception& e) {
    sharedError = e.what();
  }
  if (shared && shared->isCompressed) return std::move(*shared);

  // A header that declares chunks is the compressed layout whatever went wrong with it; the
  // standard reader below would only blame the element order.
  const auto declaresChunks = [](std::string_view l) { return l.starts_with("element chunk "); };
  if (!sharedError.empty() && std::any_of(lines.begin(), lines.end(), declaresChunks)) {
    fail("Compressed PLY header: " + sharedError);
  }

  StandardLayout layout;
  layout.bodyOffset = endOffset;
  bool inVertex = false;
  bool sawOtherElement = false;
  for (const std::string_view line : lines) {
    if (line.starts_with("element ")) {
      const auto w = words(line);
      if (w.size() >= 3 && w[1] == "vertex") {
        // The vertex records are read from the first body byte, so rows of an element declared
        // earlier would be read as vertices.
        if (sawOtherElement) fail("PLY element before vertex is not supported.");
        layout.vertexCount = decimalOrZero(w[2]);
        layout.properties.clear();
        layout.stride = 0;
        inVertex = true;
      } else {
        inVertex = false;
      }
      sawOtherElement = true;
    } else if (line.starts_with("property ") && inVertex) {
      const auto w = words(line);
      if (w.size() == 3) {
        const int size = RADPLYDecoder::byteSize(w[1]);
        // An unknown type has no size, so every later offset would be wrong.
        if (size == 0) {
          fail("PLY vertex property " + std::string(w[2]) + " has unsupported type " +
               std::string(w[1]) + ".");
        }
        for (const RADPLYDecoder::Property& p : layout.properties) {
          if (p.name == w[2]) fail("PLY vertex property " + p.name + " is declared twice.");
        }
        layout.properties.push_back({std::string(w[2]), std::string(w[1]), layout.stride});
        layout.stride += size;
      } else {
        // A list property has no fixed size: the records could not be found.
        fail("PLY vertex element has a list property, which is not supported.");
      }
    }
  }
  if (layout.vertexCount < 1 || layout.properties.empty() || layout.stride < 1) {
    fail("PLY vertex element/properties are missing.");
  }
  return layout;
}

}  // namespace

DeclaredAnswer RADPLYDecoder::declaredBytes(headread::HeadSource& file) {
  // The shared parser's end of the header lies at or after this reader's: holding through it holds
  // both readers' headers.
  const DeclaredAnswer headerBytes = plyHeaderExtent(file);
  if (headerBytes.kind != DeclaredAnswer::Kind::value) return headerBytes;
  const std::vector<std::uint8_t> head = headread::readHead(file, headerBytes.value);
  std::variant<PLYHeaderInfo, StandardLayout> header;
  try {
    header = readHeader(head);
  } catch (const RADArtifactError&) {
    return headerBytes;
  }
  if (std::holds_alternative<PLYHeaderInfo>(header)) return plyDeclaredBytes(file);
  const StandardLayout& layout = std::get<StandardLayout>(header);
  const auto count = static_cast<std::uint64_t>(layout.vertexCount);
  std::uint64_t rows = 0, end = 0;
  if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(layout.stride), &rows) ||
      __builtin_add_overflow(static_cast<std::uint64_t>(layout.bodyOffset), rows, &end)) {
    return DeclaredAnswer::found(std::numeric_limits<std::uint64_t>::max());
  }
  // This reader's header may end at an "end_header" inside a line, before the line the shared
  // parser ends it at, so its rows may end inside the shared parser's header: both are held.
  return DeclaredAnswer::found(std::max<std::uint64_t>(end, headerBytes.value));
}

std::optional<RADPLYDecoder::DeclaredScene> RADPLYDecoder::declaredScene(std::span<const std::uint8_t> head) {
  headread::MemoryHeadSource source(headread::charsOf(head));
  std::variant<PLYHeaderInfo, StandardLayout> header;
  try {
    header = readHeader(head);
  } catch (const RADArtifactError&) {
    return std::nullopt;
  }
  if (const auto* compressed = std::get_if<PLYHeaderInfo>(&header)) {
    return DeclaredScene{compressed->vertexCount, compressed->shDegree, plyDeclaredBytes(source).value};
  }
  const StandardLayout& layout = std::get<StandardLayout>(header);
  int k = 0;
  for (const Property& p : layout.properties) k += p.name.starts_with("f_rest_") ? 1 : 0;
  return DeclaredScene{layout.vertexCount, k >= 45 ? 3 : k >= 24 ? 2 : k >= 9 ? 1 : 0, declaredBytes(source).value};
}

RADReadScene RADPLYDecoder::decode(std::span<const std::uint8_t> bytes, const tasks::CancelToken& cancel) {
  return decodeFirstRows(bytes, bytes.size(), std::numeric_limits<std::int64_t>::max(), cancel);
}

RADReadScene RADPLYDecoder::decodeFirstRows(std::span<const std::uint8_t> bytes, std::uint64_t fileSize,
                                            std::int64_t wanted, const tasks::CancelToken& cancel) {
  std::variant<PLYHeaderInfo, StandardLayout> header = readHeader(bytes);
  if (const auto* compressed = std::get_if<PLYHeaderInfo>(&header)) {
    return decodeCompressedPLY(bytes, *compressed, cancel);
  }
  headread::MemoryHeadSource held(headread::charsOf(bytes));
  const DeclaredAnswer declared = declaredBytes(held);
  if (declared.kind != DeclaredAnswer::Kind::value || declared.value > fileSize) fail("PLY payload is truncated.");
  const auto& [end, declaredCount, stride, properties] = std::get<StandardLayout>(header);
  const std::int64_t vertexCount = std::min(declaredCount, std::max<std::int64_t>(wanted, 0));
  // Every row is checked here, once; the row loop below reads inside them.
  splat::ByteCursor cursor{bytes, static_cast<std::size_t>(end)};
  std::span<const std::uint8_t> rows;
  try {
    rows = splat::readRows(cursor, static_cast<std::uint64_t>(vertexCount),
                           static_cast<std::uint64_t>(stride));
  } catch (const splat::CursorError&) {
    fail("PLY payload is truncated.");
  }

  std::unordered_map<std::string, const Property*> byName;
  for (const Property& p : properties) byName.emplace(p.name, &p);
  auto field = [&](const std::string& name) {
    const auto it = byName.find(name);
    if (it == byName.end()) return Field{};
    return Field{it->second->offset, scalarOf(it->second->type)};
  };
  int k = 0;
  while (byName.count("f_rest_" + std::to_string(k))) ++k;
  if (k != 0 && k != 9 && k != 24 && k != 45) {
    fail("Unsupported SH coefficient count " + std::to_string(k) + ".");
  }
  const int degree = k == 0 ? 0 : k == 9 ? 1 : k == 24 ? 2 : 3;
  const int perChannel = k / 3;

  // Only x, y and z are required. The renderer's header parser also requires scale_*, rot_*,
  // opacity and f_dc_*; the export, which converts what any trainer or tool wrote, fills missing
  // columns with defaults instead. The difference is on purpose.
  const Field x = field("x"), y = field("y"), z = field("z");
  const std::array<Field, 3> scale{field("scale_0"), field("scale_1"), field("scale_2")};
  const std::array<Field, 3> dc{field("f_dc_0"), field("f_dc_1"), field("f_dc_2")};
  const std::array<Field, 3> rgb{field("red"), field("green"), field("blue")};
  const Field opacity = field("opacity");
  const std::array<Field, 4> rot{field("rot_0"), field("rot_1"), field("rot_2"), field("rot_3")};
  std::vector<Field> rest(k);
  for (int i = 0; i < k; ++i) rest[i] = field("f_rest_" + std::to_string(i));
  const bool haveDC = dc[0].present() && dc[1].present() && dc[2].present();
  const bool haveRGB = rgb[0].present() && rgb[1].present() && rgb[2].present();

  RADReadScene scene;
  scene.shDegree = degree;
  scene.splats.reserve(static_cast<std::size_t>(vertexCount));
  for (std::int64_t i = 0; i < vertexCount; ++i) {
    if (startsRADCancelStretch(i)) cancel.throwIfCancelled();
    const std::uint8_t* row = rows.data() + i * stride;
    auto read = [row](const Field& f, float fallback) {
      return f.present() ? valueAt(row + f.offset, f.type) : fallback;
    };
    if (!x.present() || !y.present() || !z.present()) fail("PLY missing x/y/z.");
    RADSplat s;
    s.center = {read(x, 0), read(y, 0), read(z, 0)};
    s.scale = splat::SplatScenePoint::Scale::exponent(
                  {read(scale[0], kDefaultLogScale), read(scale[1], kDefaultLogScale), read(scale[2], kDefaultLogScale)})
                  .linearFloatValue();
    if (haveDC) {
      for (int c = 0; c < 3; ++c) s.rgb[c] = 0.5f + kSHC0 * read(dc[c], 0);
    } else if (haveRGB) {
      for (int c = 0; c < 3; ++c) {
        const float v = read(rgb[c], 0);
        s.rgb[c] = v > 1.0f ? v / 255.0f : v;
      }
    } else {
      s.rgb = {1, 1, 1};
    }
    s.opacity = opacity.present() ? splat::SplatScenePoint::Opacity::logitFloat(read(opacity, 0)).linearFloatValue() : 1.0f;
    const std::array<float, 4> q{read(rot[1], 0), read(rot[2], 0), read(rot[3], 0), read(rot[0], 1)};
    s.quat = normalizedQuaternion(q);
    if (degree >= 1) {
      for (int j = 0; j < 3; ++j) {
        for (int c = 0; c < 3; ++c) s.sh1[3 * j + c] = read(rest[j + c * perChannel], 0);
      }
      s.hasSH1 = true;
    }
    if (degree >= 2) {
      for (int j = 0; j < 5; ++j) {
        for (int c = 0; c < 3; ++c) s.sh2[3 * j + c] = read(rest[3 + j + c * perChannel], 0);
      }
      s.hasSH2 = true;
    }
    if (degree >= 3) {
      for (int j = 0; j < 7; ++j) {
        for (int c = 0; c < 3; ++c) s.sh3[3 * j + c] = read(rest[8 + j + 15 * c], 0);
      }
      s.hasSH3 = true;
    }
    if (!allValuesFinite(s)) fail("PLY contains non-finite splat values.");
    scene.splats.push_back(roundedToHalfPrecision(s));
  }
  return scene;
}

}  // namespace nimbrel
