// SPZ files: packed splats (magic "NGSP") inside a gzip or zlib wrapper, decoded on the CPU into
// the app's frame (SPZ's frame turned half a turn about X).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/formats/format_errors.h"
#include "platform/head-read/head_prefix.h"
#include "app/splat/byte_cursor.h"

namespace nimbrel {

struct GaussianCloud {
  std::int64_t numPoints = 0;
  int shDegree = 0;
  bool antialiased = false;
  std::vector<std::array<float, 3>> positions;     // app frame
  std::vector<std::array<float, 3>> scalesExp;     // natural-log scales
  std::vector<std::array<float, 3>> rotationsXYZ;  // unit quaternion, w >= 0 implied, app frame
  std::vector<std::uint8_t> alphasU8;              // opacity x 255 as stored
  std::vector<std::array<std::uint8_t, 3>> colorsU8;  // displayed base colour
  // Splat-major: numPoints x K coefficients (K = 3, 8, 15 for degrees 1..3), each (r, g, b),
  // app frame. Absent when the degree is 0; empty (not absent) for zero splats of degree > 0.
  std::optional<std::vector<std::array<float, 3>>> shCoeffs;
};

// The largest inflated size that an SPZ header can account for: the header plus every section
// its version, point count, SH degree and flags announce, the LOD sections included. `prefix`
// holds at least the first 16 inflated bytes (fewer only when the data end sooner). A prefix
// that is not a valid SPZ header bounds the output to the header itself, since every reader
// refuses it there.
std::uint64_t spzInflatedSizeLimit(std::span<const std::uint8_t> prefix);

// The file's first kSPZFirstBytes bytes (or all of a shorter file, of `fileBytes` bytes) are
// enough to refuse what is no SPZ file this app reads, before the rest is read: throws
// SPZError::invalidFormat "not an SPZ file: the file is empty", "not an SPZ file: it does not
// start with a gzip or zlib stream", or "SPZ version N, which this app does not read (it reads
// versions 1 to 3)" for an SPZ header of another version outside any wrapper (as version 4 files
// have). Fewer bytes refuse only what they can tell.
inline constexpr std::size_t kSPZFirstBytes = 8;
void refuseSPZFirstBytes(std::span<const std::uint8_t> first, std::uint64_t fileBytes);

// The whole of the SPZ file at `path`, read once its first bytes (refuseSPZFirstBytes) do not
// refuse it: a file that holds no SPZ stream costs those bytes, however large. Throws as
// refuseSPZFirstBytes and as FileBytes(path).
FileBytes readSPZFile(const std::string& path);

// Inflates the first gzip or zlib stream of `compressed` (told apart by its first bytes). Stops
// without error at spzInflatedSizeLimit when the stream goes on past it, so a small crafted stream
// cannot exhaust memory (bytes past the SPZ sections are never read); a stream that ends right at
// the limit still has its trailer checked. Throws SPZError::invalidFormat: before inflating
// anything, what refuseSPZFirstBytes refuses; "gzip init failed: " or "gzip inflate failed: " and
// the zlib code for a stream that does not inflate; "SPZ file is cut short: ..." when the stream
// wants bytes past the file's end; or, before inflating further, "SPZ header announces more
// splats than the compressed file can hold" when the limit exceeds what deflate can expand the
// input to.
std::vector<std::uint8_t> gunzipData(std::span<const std::uint8_t> compressed);

// What an SPZ header announces, read by inflating its first bytes only: the point count, the SH
// degree and the inflated size of the header and every section. Loads compare this with the
// memory they have before inflating the rest. None when the stream or the header is one the
// readers refuse (they then say why).
struct SPZDeclaredSize {
  std::uint64_t points = 0;
  int shDegree = 0;
  std::uint64_t inflatedBytes = 0;
};
// peekSPZDeclaredSize reads it from a whole file held in memory, as readSPZHead does from a file's
// head but wherever in the held bytes the header inflates.
std::optional<SPZDeclaredSize> peekSPZDeclaredSize(std::span<const std::uint8_t> compressed);

// The bounds on the prefix an SPZ header is inflated from: a gzip header and the deflate block that
// holds the first inflated bytes take a few hundred bytes; a gzip name or comment may take more, as
// far as any head is read (headread::kMostHeadReadBytes).
inline constexpr headread::HeadBounds kSPZHeadBounds{64 * 1024, headread::kMostHeadReadBytes};

// What the head of an SPZ file says of its header (headread::HeadAnswer): what it declares, a
// refusal with the readers' reason (a stream that does not inflate, a header they refuse, no header
// inflating from the bound's bytes), or, from a source holding only the file's first bytes, the
// bytes in all to hold before asking again (as when the gzip stream runs out of them before its
// header has inflated: a long name or comment in the gzip header). Read as a prefix grown within
// kSPZHeadBounds. Whatever a prefix answers, the whole file answers too.
using SPZHeadAnswer = headread::HeadAnswer<SPZDeclaredSize>;
SPZHeadAnswer readSPZHead(headread::HeadSource& file);

// What an SPZ file's header declares (readSPZHead). Throws SPZError::invalidFormat with the
// refusal, and the file's read error.
SPZDeclaredSize readSPZDeclaredSize(const OpenedFile& file);

// The inflated SPZ cut down to its first `keepPoints` splats: the header with the count set to
// min(keepPoints, declared count), then the kept rows of every section in order. The whole
// stream is inflated and checked as gunzipData does, through a small window, so memory follows
// the kept splats and not the declared ones. A stream that ends inside its sections comes back
// as the header alone, which every reader refuses as truncated; a header the readers refuse
// comes back as its bytes.
struct SPZFirstPoints {
  std::vector<std::uint8_t> data;
  std::uint64_t declaredPoints = 0;
  std::uint64_t inflatedBytes = 0;  // what the stream inflated to, up to the sections' end
};
SPZFirstPoints gunzipSPZFirstPoints(std::span<const std::uint8_t> compressed, std::uint64_t keepPoints);

// Decodes an inflated SPZ buffer (versions 1, 2, 3). Throws SPZError; nothing partial.
GaussianCloud parseSPZ(std::span<const std::uint8_t> data);
// The same from a cursor at the start of the inflated data, left after the last section read;
// data that end early throw splat::CursorError (the bytes overload words it as SPZError).
GaussianCloud parseSPZ(splat::ByteCursor& cursor);

}  // namespace nimbrel
