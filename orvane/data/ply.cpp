/*
 * Writes splat models as binary PLY and reads them back from binary or ASCII PLY. Both loaders
 * wrap their source in a stream and pass it to readSplats, which parses the header, maps property
 * names to columns, checks the counts and then turns each kept vertex row into one splat. A row is
 * first decoded into a shared array of doubles, from which the keep step appends to the
 * transforms, opacity and sh arrays; these must grow together, since a splat is known only by its
 * index. The writer lays out the same fields in a fixed order and puts the finished file in place
 * by a rename.
 */
#include "orvane/data/ply.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <unistd.h>

#include "orvane/data/dataset_file.h"
#include "orvane/protocol/format.h"
#include "platform/head-read/head_answer.h"

namespace orvane {
namespace {

static_assert(std::endian::native == std::endian::little, "PLY bodies are read and written as host floats");

std::string lowercase(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char holds for bytes beyond ASCII where it is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Runs of spaces and tabs count as one separator, and a blank line gives an empty list, so callers
// check the size before they index.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// Empty for an unknown name, and also for "list", which the callers treat separately. Case does
// not matter.
std::optional<PlyScalar> scalarFromName(const std::string& written) {
  static const std::map<std::string, PlyScalar> names = {
      {"char", PlyScalar::int8},      {"int8", PlyScalar::int8},      {"uchar", PlyScalar::uint8},
      {"uint8", PlyScalar::uint8},    {"short", PlyScalar::int16},    {"int16", PlyScalar::int16},
      {"ushort", PlyScalar::uint16},  {"uint16", PlyScalar::uint16},  {"int", PlyScalar::int32},
      {"int32", PlyScalar::int32},    {"uint", PlyScalar::uint32},    {"uint32", PlyScalar::uint32},
      {"float", PlyScalar::float32},  {"float32", PlyScalar::float32}, {"double", PlyScalar::float64},
      {"float64", PlyScalar::float64}};
  const auto it = names.find(lowercase(written));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Must agree with the widths scalarValue copies: the record size and the step from one property to
// the next both come from here.
size_t scalarSize(PlyScalar type) {
  switch (type) {
    case PlyScalar::int8:
    case PlyScalar::uint8: return 1;
    case PlyScalar::int16:
    case PlyScalar::uint16: return 2;
    case PlyScalar::int32:
    case PlyScalar::uint32:
    case PlyScalar::float32: return 4;
    case PlyScalar::float64: return 8;
  }
  return 4;
}

double scalarValue(PlyScalar type, const unsigned char* p) {
  // The argument's type chooses how many bytes are read. They are copied rather than read through
  // a cast pointer because a property can start at any offset, such as a float at byte 1 after a
  // uchar. A double holds each of these types exactly.
  auto as = [p](auto value) {
    std::memcpy(&value, p, sizeof value);
    return static_cast<double>(value);
  };
  switch (type) {
    case PlyScalar::int8: return as(int8_t{});
    case PlyScalar::uint8: return as(uint8_t{});
    case PlyScalar::int16: return as(int16_t{});
    case PlyScalar::uint16: return as(uint16_t{});
    case PlyScalar::int32: return as(int32_t{});
    case PlyScalar::uint32: return as(uint32_t{});
    case PlyScalar::float32: return as(float{});
    case PlyScalar::float64: return as(double{});
  }
  return 0;
}

// Header and ASCII lines are read with a bound: an ASCII record is a few hundred bytes, while a
// damaged file can be one line of gigabytes. A header runs to a few kilobytes, but comments (a
// tool's settings, a capture's log) make some of them megabytes: its bound is the one every head
// reader reads within (headread::kMostHeadReadBytes) and its refusal that of the app's PLY readers,
// so a file the viewer opens is one the trainer starts from.
constexpr uint64_t kMaxPlyLineBytes = 64 << 10;

// The shift by 20 turns the limit from bytes into MiB for the message.
[[noreturn]] void refuseHeaderPastLimit() {
  throw std::runtime_error("Missing 'end_header' within the first " +
                           std::to_string(headread::kMostHeadReadBytes >> 20) + " MiB");
}

// One line without its line feed into line; false at the end of the stream with nothing read.
// used counts the bytes read by the calls that share it. A header line is bounded by the header's
// bound alone (usedLimit: past it the header's refusal), every other line by kMaxPlyLineBytes.
bool boundedLine(std::istream& in, std::string& line, uint64_t& used, uint64_t usedLimit = UINT64_MAX) {
  const uint64_t lineLimit = usedLimit == UINT64_MAX ? kMaxPlyLineBytes : usedLimit;
  line.clear();
  // Characters are taken straight from the buffer, which does not touch the stream's state; that
  // is why the end of file is set by hand below.
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      // A last line without a line feed still counts as a line; the call after it returns false.
      return !line.empty();
    }
    // Line feeds are counted too, so the shared total is the number of bytes consumed, not the
    // length of the text.
    ++used;
    if (used > usedLimit) refuseHeaderPastLimit();
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
    // A line of exactly the limit passes. For header lines the check on used comes first, since
    // used is at least as large as the line, so they get the header's refusal instead of this one.
    if (line.size() > lineLimit) {
      throw std::runtime_error("PLY line longer than " + std::to_string(lineLimit) + " bytes");
    }
  }
}

// An element declared before the vertex element: its rows must be stepped over.
struct OtherElement {
  std::string name;
  uint64_t count = 0;
  uint64_t rowBytes = 0;
  // Also set for an unknown scalar type: it means the row size cannot be known. That matters only
  // in a binary body, since ASCII rows are skipped line by line.
  bool hasList = false;
};

// One ASCII number; a malformed one reads as 0, as other tools' files have always been read.
double asciiNumber(const std::string& token) {
  const char* begin = token.data();
  const char* end = begin + token.size();
  // std::from_chars accepts no leading plus.
  if (begin != end && *begin == '+') ++begin;
  double value = 0;
  const auto result = std::from_chars(begin, end, value);
  // Out of range counts as a failure too, so 1e999 reads as 0. Text after a valid number is
  // ignored, so 12abc reads as 12, while nan and inf parse and are dropped later by the finite
  // check.
  if (result.ec != std::errc()) return 0;
  return value;
}

// An element's count; a malformed one reads as 0. A count of digits beyond 64 bits reads as the
// largest, so it is refused as too large rather than taken for none.
uint64_t parseCount(const std::string& text) {
  uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // This test comes first because std::from_chars moves past all the digits even when the number
  // overflows. So 12x and -1 give 0 here, and a run of twenty nines goes on to the overflow case.
  if (result.ptr != text.data() + text.size()) return 0;
  if (result.ec == std::errc::result_out_of_range) return UINT64_MAX;
  return result.ec == std::errc() ? value : 0;
}

}  // namespace

// The model is written to a temporary file beside the target and then renamed over it, so a failed
// write leaves any earlier file at path as it was. Failures after the size check all end in the
// same message.
void writeSplatToPly(const std::filesystem::path& path, const SplatData& splats) {
  const std::string failure = "Failed to write PLY " + path.string();
  const size_t n = splats.count();
  const size_t coeffs = shCoefficientCount(splats.shDegree);
  // Coefficients per colour channel beyond the first: 0 at degree 0, 3 at degree 1, 15 at degree
  // 3.
  const size_t rest = coeffs - 1;
  if (splats.transforms.size() != 10 * n || splats.sh.size() != 3 * coeffs * n) {
    throw std::runtime_error(failure + ": splat arrays do not match the splat count");
  }

  // readSplats takes the axis and the render mode back from these comments. It does not use the SH
  // degree comment: it works the degree out from the number of f_rest properties.
  std::string header = "ply\nformat binary_little_endian 1.0\ncomment Exported from orvane\n"
                       "comment Vertical axis: y\n";
  header += "comment SH degree: " + std::to_string(splats.shDegree) + "\n";
  header += std::string("comment SplatRenderMode: ") +
            (splats.renderMode == RenderMode::mip ? "mip" : "default") + "\n";
  header += "element vertex " + std::to_string(n) + "\n";
  // This order is the record layout: it must match the indices r[0] to r[13] filled in below.
  for (const char* name : {"x", "y", "z", "scale_0", "scale_1", "scale_2", "opacity", "rot_0",
                           "rot_1", "rot_2", "rot_3", "f_dc_0", "f_dc_1", "f_dc_2"}) {
    header += std::string("property float ") + name + "\n";
  }
  for (size_t i = 0; i < 3 * rest; ++i) header += "property float f_rest_" + std::to_string(i) + "\n";
  header += "end_header\n";

  const std::filesystem::path parent = path.parent_path();
  try {
    // A bare file name has an empty parent, which stands for the current folder and cannot be
    // created.
    if (!parent.empty()) std::filesystem::create_directories(parent);
  } catch (const std::filesystem::filesystem_error&) {
    throw std::runtime_error(failure);
  }
  // A hidden name without the .ply extension, so no reader takes a half-written file for a model.
  const std::filesystem::path temp =
      parent / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) throw std::runtime_error(failure);
  bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();

  // Fourteen fixed values plus the higher coefficients, so 59 floats at degree 3.
  const size_t floatsPerRecord = 14 + 3 * rest;
  std::vector<float> record(floatsPerRecord);
  for (size_t i = 0; ok && i < n; ++i) {
    const float* t = &splats.transforms[10 * i];
    float q[4] = {t[3], t[4], t[5], t[6]};
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as a negated comparison so that NaN lands here too. A zero, tiny or overflowing
    // length has no usable direction and becomes the identity rotation.
    if (!(len > 1e-20f) || !std::isfinite(len)) {
      q[0] = 1, q[1] = 0, q[2] = 0, q[3] = 0;
    } else {
      for (float& v : q) v /= len;
    }
    const float* sh = &splats.sh[3 * coeffs * i];
    float* r = record.data();
    r[0] = t[0], r[1] = t[1], r[2] = t[2];
    // In memory the scale follows the rotation; in the file it comes ahead of opacity and
    // rotation.
    r[3] = t[7], r[4] = t[8], r[5] = t[9];
    r[6] = splats.opacity[i];
    r[7] = q[0], r[8] = q[1], r[9] = q[2], r[10] = q[3];
    r[11] = sh[0], r[12] = sh[1], r[13] = sh[2];
    // f_rest is channel-major: all red higher coefficients, then green, then blue.
    for (size_t c = 0; c < 3; ++c) {
      // In memory the three channels of one coefficient lie side by side. At degree 1, green's
      // second higher coefficient is sh[7] and goes to r[18], which the header names f_rest_4.
      for (size_t k = 1; k <= rest; ++k) r[14 + c * rest + (k - 1)] = sh[3 * k + c];
    }
    ok = std::fwrite(record.data(), sizeof(float), floatsPerRecord, file) == floatsPerRecord;
  }
  // ok stands on the right of each && so that the flush, the sync and above all the close run even
  // after a failed write. The sync precedes the rename so that the new name does not reach the
  // disk ahead of its data.
  ok = std::fflush(file) == 0 && ok;
  ok = ::fsync(::fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  std::error_code ec;
  if (ok) {
    // Source and target share a folder, so this stays within one file system and replaces an
    // existing file in one step.
    std::filesystem::rename(temp, path, ec);
    ok = !ec;
  }
  if (!ok) {
    // A failed removal is ignored, as the error worth reporting is the write's.
    std::filesystem::remove(temp, ec);
    throw std::runtime_error(failure);
  }
}

namespace {

constexpr std::string_view kPlyKind = "PLY file";

// A stream over bytes in memory, without copying them.
struct ViewBuffer : std::streambuf {
  // setg wants a mutable pointer, though the bytes are only read. They are not copied, so they
  // must outlive the buffer. The base class reports the end of the stream once the get area is
  // used up.
  explicit ViewBuffer(std::string_view bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
  // readSplats asks for its position and skips rows in binary bodies, and the base class version
  // of this fails every request. A target right at the end is allowed; one outside the bytes
  // returns -1 and leaves the position alone.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
    const off_type target = base + off;
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
    return seekoff(off_type(pos), std::ios_base::beg, mode);
  }
};

// The reader over a stream of fileSize bytes.
SplatData readSplats(std::istream& in, uint64_t fileSize, std::optional<uint32_t> keepEvery,
                     uint64_t* nonFiniteDropped);

}  // namespace

SplatData loadSplatFromPly(const std::filesystem::path& path, std::optional<uint32_t> keepEvery,
                           uint64_t* nonFiniteDropped) {
  // Any size: the body is streamed and every count checked against the bytes present.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw FileError("Failed to open PLY " + messageText(path));
  // Taken before reading starts; readSplats measures the declared counts against it.
  const uint64_t fileSize = checkedFileSize(path, UINT64_MAX, kPlyKind);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("Failed to open PLY " + messageText(path));
  return readingFile(path, kPlyKind, [&] { return readSplats(in, fileSize, keepEvery, nonFiniteDropped); });
}

SplatData loadSplatFromPlyBytes(std::string_view bytes, std::optional<uint32_t> keepEvery,
                                uint64_t* nonFiniteDropped) {
  ViewBuffer buffer(bytes);
  std::istream in(&buffer);
  return readSplats(in, bytes.size(), keepEvery, nonFiniteDropped);
}

namespace {

SplatData readSplats(std::istream& in, uint64_t fileSize, std::optional<uint32_t> keepEvery,
                     uint64_t* nonFiniteDropped) {
  // Cleared first, so the caller's counter is defined even when reading throws.
  if (nonFiniteDropped) *nonFiniteDropped = 0;

  std::string line;
  // Shared by all header lines, so the limit holds for the header as a whole and not for each
  // line.
  uint64_t headerBytes = 0;
  if (!boundedLine(in, line, headerBytes, headread::kMostHeadReadBytes) || line != "ply") {
    throw std::runtime_error("Not a PLY file");
  }

  PlyHeader header;
  std::vector<OtherElement> before;  // elements declared ahead of the vertex element
  // Tells which element a property line belongs to. Properties in the after state are ignored,
  // because those rows follow the vertex rows and are not read.
  enum class Current { none, vertex, before, after } current = Current::none;
  bool vertexSeen = false;
  // A stream that ends before end_header leaves the loop as well. The body then has no bytes left
  // for its vertices and is refused as cut short.
  while (boundedLine(in, line, headerBytes, headread::kMostHeadReadBytes)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "end_header") break;
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    if (w[0] == "format") {
      const std::string kind = w.size() > 1 ? w[1] : "";
      if (kind == "ascii") {
        header.binaryLittleEndian = false;
      } else if (kind == "binary_little_endian") {
        header.binaryLittleEndian = true;
      } else {
        throw std::runtime_error("Unsupported PLY format: " + kind);
      }
    } else if (w[0] == "comment") {
      // Cut from the raw line rather than rebuilt from the words, which keeps the spacing inside
      // the comment.
      std::string rest = line.substr(line.find("comment") + 7);
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      header.comments.push_back(rest);
    } else if (w[0] == "element") {
      const std::string name = w.size() > 1 ? w[1] : "";
      const uint64_t count = w.size() > 2 ? parseCount(w[2]) : 0;
      if (name == "vertex") {
        // Must come before the cast, which would turn 4294967297 into 1.
        if (count > UINT32_MAX) {
          throw std::runtime_error("PLY vertex count " + w[2] + " is too large: the most a model can hold is " +
                                   std::to_string(UINT32_MAX));
        }
        header.vertexCount = static_cast<uint32_t>(count);
        header.properties.clear();
        current = Current::vertex;
        vertexSeen = true;
      } else if (!vertexSeen) {
        before.push_back({name, count, 0, false});
        current = Current::before;
      } else {
        current = Current::after;
      }
    } else if (w[0] == "property") {
      const std::string type = w.size() > 1 ? w[1] : "";
      if (current == Current::vertex) {
        if (type == "list") throw std::runtime_error("List PLY properties are not supported for splats");
        const auto scalar = scalarFromName(type);
        if (!scalar) throw std::runtime_error("Unsupported PLY scalar type: " + type);
        header.properties.push_back({w.size() > 2 ? w[2] : "", *scalar});
      } else if (current == Current::before) {
        // Rows of an earlier element precede the vertex rows; only fixed-size rows can be skipped.
        OtherElement& element = before.back();
        const auto scalar = scalarFromName(type);
        // Not refused yet: the rows matter only if the body is binary and the element has any,
        // which is decided once the whole header is known.
        if (type == "list" || !scalar) {
          element.hasList = true;
        } else {
          element.rowBytes += scalarSize(*scalar);
        }
      }
    }
  }
  if (header.vertexCount == 0) throw std::runtime_error("PLY has no vertex element");

  // Property lookup: a repeated name keeps its last column.
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < header.properties.size(); ++i) column[header.properties[i].name] = i;
  // Returns -1 for a missing column; value() further down turns that into the field's default.
  auto find = [&column](const std::string& name) -> long {
    const auto it = column.find(name);
    return it == column.end() ? -1 : static_cast<long>(it->second);
  };
  // One axis is enough; the others are read as 0.
  if (find("x") < 0 && find("y") < 0 && find("z") < 0) {
    throw std::runtime_error("PLY vertex element has no x, y or z property");
  }
  size_t restNames = 0;
  bool anyShName = false;
  for (const PlyProperty& p : header.properties) {
    if (p.name.rfind("f_rest_", 0) == 0) ++restNames, anyShName = true;
    if (p.name.rfind("f_dc_", 0) == 0) anyShName = true;
  }
  // Higher coefficients per channel as the file names them: 45 names give 15 and so degree 3. A
  // count that matches no degree, such as 12 names giving 4, leaves the degree at 0 and those
  // columns unread.
  const size_t n = restNames / 3;
  uint32_t degree = 0;
  if (n == 3) degree = 1;
  else if (n == 8) degree = 2;
  else if (n == 15) degree = 3;
  else if (n == 24) degree = 4;
  const size_t coeffs = shCoefficientCount(degree);
  const size_t rest = coeffs - 1;

  SplatData splats;
  splats.shDegree = degree;
  splats.hasScale = find("scale_0") >= 0;
  splats.hasRotation = find("rot_0") >= 0;
  splats.hasOpacity = find("opacity") >= 0;
  const char* plainNames[] = {"r", "g", "b", "red", "green", "blue"};
  const bool plainColour =
      std::any_of(std::begin(plainNames), std::end(plainNames), [&](const char* c) { return find(c) >= 0; });
  splats.hasColor = anyShName || plainColour;

  bool mip = false;
  bool axisFound = false;
  // Walked from the end so that the last valid axis comment wins.
  for (auto it = header.comments.rbegin(); it != header.comments.rend(); ++it) {
    const std::string comment = lowercase(*it);
    if (comment.rfind("splatrendermode: ", 0) == 0 && comment.substr(17) == "mip") mip = true;
    const std::string axisPrefix = "vertical axis: ";
    // The length test demands exactly one character after the prefix. The y that writeSplatToPly
    // puts in its files comes back as (0, -1, 0).
    if (!axisFound && comment.size() == axisPrefix.size() + 1 && comment.rfind(axisPrefix, 0) == 0) {
      const char axis = comment.back();
      if (axis == 'x') splats.upAxis = {1, 0, 0};
      if (axis == 'y') splats.upAxis = {0, -1, 0};
      if (axis == 'z') splats.upAxis = {0, 0, -1};
      if (axis == 'x' || axis == 'y' || axis == 'z') axisFound = splats.hasUpAxis = true;
    }
  }
  splats.renderMode = mip ? RenderMode::mip : RenderMode::defaultMode;

  const long ix = find("x"), iy = find("y"), iz = find("z");
  const long irot[4] = {find("rot_0"), find("rot_1"), find("rot_2"), find("rot_3")};
  const long iscale[3] = {find("scale_0"), find("scale_1"), find("scale_2")};
  const long iopacity = find("opacity");
  const long idc[3] = {find("f_dc_0"), find("f_dc_1"), find("f_dc_2")};
  long iplain[3];
  const char* longNames[] = {"red", "green", "blue"};
  const char* shortNames[] = {"r", "g", "b"};
  for (int c = 0; c < 3; ++c) {
    // The long name is preferred when a file has both.
    iplain[c] = find(longNames[c]) >= 0 ? find(longNames[c]) : find(shortNames[c]);
  }
  std::vector<long> irest(3 * rest);
  for (size_t c = 0; c < 3; ++c) {
    // The columns are channel by channel, so at degree 1 green starts at f_rest_3. A gap in the
    // numbering gives -1 and reads as 0.
    for (size_t k = 0; k < rest; ++k) irest[c * rest + k] = find("f_rest_" + std::to_string(c * n + k));
  }

  // No value and 0 both mean that every row is kept.
  const uint64_t step = keepEvery && *keepEvery > 0 ? *keepEvery : 1;
  std::vector<double> values(header.properties.size());
  auto value = [&values](long index, double fallback) {
    return index < 0 ? fallback : values[static_cast<size_t>(index)];
  };
  // Appends the row held in values as one splat. It relies on the caller having filled every entry
  // for the current row.
  auto keep = [&]() {
    // Remembered so that a rejected splat can be cut off again.
    const size_t transformsBefore = splats.transforms.size(), shBefore = splats.sh.size();
    // Columns the file lacks get a position of 0, the identity rotation and a scale of -4.
    splats.transforms.insert(
        splats.transforms.end(),
        {static_cast<float>(value(ix, 0)), static_cast<float>(value(iy, 0)),
         static_cast<float>(value(iz, 0)), static_cast<float>(value(irot[0], 1)),
         static_cast<float>(value(irot[1], 0)), static_cast<float>(value(irot[2], 0)),
         static_cast<float>(value(irot[3], 0)), static_cast<float>(value(iscale[0], -4)),
         static_cast<float>(value(iscale[1], -4)), static_cast<float>(value(iscale[2], -4))});
    splats.opacity.push_back(static_cast<float>(value(iopacity, 0)));
    for (int c = 0; c < 3; ++c) {
      if (plainColour) {
        // Plain colours win over f_dc when a file has both. A value of 255 is scaled to 1 and
        // stored as about 1.772; a missing channel is taken as 0.5 and stored as 0.
        double v = value(iplain[c], 0.5);
        if (v > 1.5) v /= 255.0;
        splats.sh.push_back(static_cast<float>((v - 0.5) / 0.2820948));
      } else {
        splats.sh.push_back(static_cast<float>(value(idc[c], 0)));
      }
    }
    // Turns the file's channel-by-channel order back into coefficient by coefficient, the reverse
    // of what writeSplatToPly does.
    for (size_t k = 0; k < rest; ++k) {
      for (size_t c = 0; c < 3; ++c) splats.sh.push_back(static_cast<float>(value(irest[c * rest + k], 0)));
    }
    // A splat with a value that is not finite as a float can be neither rendered nor optimised:
    // it is taken back out and counted.
    const auto notFinite = [](float v) { return !std::isfinite(v); };
    // Tested after the conversion to float, so a double such as 1e39, finite in the file, is
    // caught as well.
    if (notFinite(splats.opacity.back()) ||
        std::any_of(splats.transforms.begin() + static_cast<std::ptrdiff_t>(transformsBefore), splats.transforms.end(), notFinite) ||
        std::any_of(splats.sh.begin() + static_cast<std::ptrdiff_t>(shBefore), splats.sh.end(), notFinite)) {
      // All three arrays shrink together; otherwise each later splat would be paired with
      // another's values.
      splats.transforms.resize(transformsBefore);
      splats.sh.resize(shBefore);
      splats.opacity.pop_back();
      if (nonFiniteDropped) ++*nonFiniteDropped;
    }
  };

  if (header.binaryLittleEndian) {
    const std::streamoff bodyStart = in.tellg();
    // An unknown position, or one past the end, counts as no bytes left, so the checks below
    // refuse the body.
    uint64_t left = (bodyStart < 0 || static_cast<uint64_t>(bodyStart) > fileSize)
                        ? 0
                        : fileSize - static_cast<uint64_t>(bodyStart);
    // Every count is checked against the bytes present before anything is skipped or allocated.
    uint64_t skip = 0;
    for (const OtherElement& e : before) {
      if (e.hasList && e.count > 0) {
        throw std::runtime_error("PLY element \"" + e.name +
                                 "\" before the vertex element has list properties; not supported");
      }
      // Dividing avoids an overflow: a count of 2^61 rows of 8 bytes would multiply to 0 and pass.
      // Once this holds, the products below fit within left and cannot wrap.
      if (e.rowBytes > 0 && e.count > left / e.rowBytes) throw std::runtime_error("Unexpected EOF in PLY data");
      skip += e.count * e.rowBytes;
      left -= e.count * e.rowBytes;
    }
    uint64_t recordBytes = 0;
    for (const PlyProperty& p : header.properties) recordBytes += scalarSize(p.type);
    // Stops a short file with a huge count before the reserves below ask for memory. With 12-byte
    // records and 120 bytes left, at most 10 vertices are accepted.
    if (recordBytes > 0 && header.vertexCount > left / recordBytes) {
      throw std::runtime_error("Unexpected EOF in PLY data");
    }
    in.seekg(static_cast<std::streamoff>(skip), std::ios::cur);
    // Rows are counted from 1 and kept when step divides the number: 10 vertices with a step of 3
    // keep rows 3, 6 and 9. Dropped splats can make the real number smaller.
    const uint64_t kept = header.vertexCount / step;
    splats.transforms.reserve(10 * kept);
    splats.sh.reserve(3 * coeffs * kept);
    splats.opacity.reserve(kept);
    std::vector<unsigned char> record(recordBytes);
    for (uint64_t m = 1; m <= header.vertexCount; ++m) {
      // Rows that are not kept are read too, which moves the stream on to the next record.
      if (!in.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(recordBytes))) {
        throw std::runtime_error("Unexpected EOF in PLY data");
      }
      if (m % step != 0) continue;
      const unsigned char* p = record.data();
      for (size_t i = 0; i < header.properties.size(); ++i) {
        values[i] = scalarValue(header.properties[i].type, p);
        p += scalarSize(header.properties[i].type);
      }
      keep();
    }
  } else {
    uint64_t bodyBytes = 0;  // not bounded in total: only each line is
    // Each row is taken to be one line, so list properties do no harm here and rowBytes is not
    // needed.
    for (const OtherElement& e : before) {
      for (uint64_t row = 0; row < e.count; ++row) {
        if (!boundedLine(in, line, bodyBytes)) throw std::runtime_error("Unexpected EOF in ASCII PLY");
      }
    }
    for (uint64_t m = 1; m <= header.vertexCount; ++m) {
      if (!boundedLine(in, line, bodyBytes)) throw std::runtime_error("Unexpected EOF in ASCII PLY");
      if (m % step != 0) continue;
      std::istringstream tokens(line);
      std::string token;
      // A short line fills its missing columns with 0, not with the defaults of value(), which
      // apply only to columns the header lacks. Extra tokens are ignored.
      for (double& v : values) v = (tokens >> token) ? asciiNumber(token) : 0.0;
      keep();
    }
  }

  // Reached when step is larger than the vertex count, such as 5 vertices with a step of 10, or
  // when every kept row was dropped as not finite.
  if (splats.opacity.empty()) throw std::runtime_error("PLY produced zero splats");
  return splats;
}

}  // namespace

}  // namespace orvane
