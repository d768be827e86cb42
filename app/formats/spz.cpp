#include "app/formats/spz.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "app/formats/file_bytes.h"
#include "app/splat/byte_cursor.h"
#include "app/splat/half.h"
#include "app/splat/spz_sections.h"

namespace nimbrel {

namespace {

constexpr std::size_t kInflateWindow = 65536;
constexpr std::size_t kHeaderProbe = 16;
// Deflate turns one bit into at most a 258-byte match, so no stream inflates beyond about 1032
// times its own size; a little headroom covers the wrapper and a short stream's block header.
constexpr std::uint64_t kMaxInflateRatio = 1040;
constexpr std::uint64_t kInflateSlack = 1024;

}  // namespace

std::uint64_t spzInflatedSizeLimit(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < 12) return kHeaderProbe;
  splat::ByteCursor cursor{prefix};
  const std::uint32_t magic = splat::readU32LE(cursor);
  const std::uint32_t version = splat::readU32LE(cursor);
  const std::uint64_t n = splat::readU32LE(cursor);
  if (magic != kSPZMagic) return kHeaderProbe;
  if (version == 1) return 12 + n * 16;  // 6 + 1 + 3 + 3 + 3 bytes per splat, no SH, no LOD
  if (version != 2 && version != 3) return kHeaderProbe;
  if (prefix.size() < 16) return kHeaderProbe;
  const int k = spzCoefficientsForDegree(prefix[12]);
  if (k < 0) return kHeaderProbe;
  const SPZSectionBytes s = spzSectionBytesPerSplat(version, k);
  std::uint64_t perSplat = s.positions + s.alphas + s.colors + s.scales + s.rotations + s.sh;
  if (prefix[14] >= kSPZLodFlagThreshold) perSplat += kSPZLodBytesPerSplat;
  return 16 + n * perSplat;  // n < 2^32 and perSplat <= 71: no overflow
}

namespace {

// zlib's own header: deflate with a window of at most 32 KiB, its two bytes a multiple of 31.
bool startsZlibStream(std::uint8_t cmf, std::uint8_t flg) {
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

void refuseSPZFirstBytes(std::span<const std::uint8_t> first, std::uint64_t fileBytes) {
  if (fileBytes == 0) throw SPZError::invalidFormat("not an SPZ file: the file is empty");
  // Versions from 4 on keep their header outside any gzip wrapper, where the magic shows in the
  // file's first bytes: said so by name.
  if (first.size() >= 8 && splat::u32LEAt(first, 0) == kSPZMagic) {
    const std::uint32_t version = splat::u32LEAt(first, 4);
    if (version < 1 || version > 3) {
      throw SPZError::invalidFormat("SPZ version " + std::to_string(version) +
                                    ", which this app does not read (it reads versions 1 to 3)");
    }
  }
  // Anything else is one stream, gzip or zlib, told by its first two bytes (one byte of a longer
  // file cannot tell).
  if (first.size() < 2 && first.size() < fileBytes) return;
  const bool gzip = first.size() >= 2 && first[0] == 0x1F && first[1] == 0x8B;
  const bool zlib = first.size() >= 2 && startsZlibStream(first[0], first[1]);
  if (!gzip && !zlib) {
    throw SPZError::invalidFormat("not an SPZ file: it does not start with a gzip or zlib stream");
  }
}

FileBytes readSPZFile(const std::string& path) {
  const OpenedFile file(path);
  FileBytes bytes(file, [](std::span<const std::uint8_t>) -> std::uint64_t { return kSPZFirstBytes; });
  refuseSPZFirstBytes(bytes.bytes(), file.size());
  bytes.holdWhole(file);
  return bytes;
}

namespace {

// What inflateSPZ throws when its bytes are the file's first ones alone and the stream runs out of
// them before it ends: the rest of the file may go on with it.
struct HeadRanOut {};

// Inflates the stream up to spzInflatedSizeLimit, handing each piece to `take` in stream order,
// and returns how many bytes it inflated. `take` sees the first 16 bytes (or the whole stream
// when shorter) in one piece, so it can read the header before anything else. `stopAt` ends the
// inflate early, after that many bytes, without the trailer check (for reading a header alone).
// `compressed` may be the file's first bytes, `wholeBytes` the file's size (HeadRanOut).
template <typename Take>
std::uint64_t inflateSPZ(std::span<const std::uint8_t> compressed, Take&& take,
                         std::uint64_t stopAt = std::numeric_limits<std::uint64_t>::max(),
                         std::optional<std::uint64_t> wholeBytes = std::nullopt) {
  const std::uint64_t whole = wholeBytes.value_or(compressed.size());
  refuseSPZFirstBytes(compressed, whole);
  z_stream stream{};
  // 15 + 32: a zlib or a gzip wrapper, detected from the first bytes.
  const int initResult = inflateInit2(&stream, 15 + 32);
  if (initResult != Z_OK) {
    throw SPZError::invalidFormat("gzip init failed: " + std::to_string(initResult));
  }
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  // zlib counts input in 32-bit lengths: feed large inputs in pieces.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  std::size_t fed = 0;
  auto refill = [&] {
    if (stream.avail_in == 0 && fed < compressed.size()) {
      const std::size_t piece = std::min(kMaxPiece, compressed.size() - fed);
      stream.next_in = const_cast<Bytef*>(compressed.data() + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
  };

  std::uint8_t probe[kHeaderProbe];
  std::uint64_t produced = 0;  // bytes inflated so far, at most `limit`
  std::uint64_t limit = kHeaderProbe;
  bool limitFromHeader = false;
  auto settleLimit = [&] {
    limit = spzInflatedSizeLimit(std::span<const std::uint8_t>(probe, static_cast<std::size_t>(produced)));
    limitFromHeader = true;
    // A header announcing more than the stream could ever hold would otherwise be inflated in
    // full, gigabytes at times, only to be refused as truncated.
    if (limit > kMaxInflateRatio * whole + kInflateSlack) {
      throw SPZError::invalidFormat("SPZ header announces more splats than the compressed file can hold");
    }
    if (produced > limit) produced = limit;
    take(std::span<const std::uint8_t>(probe, static_cast<std::size_t>(produced)));
  };

  int result = Z_OK;
  std::uint8_t window[kInflateWindow];
  for (;;) {
    if (produced >= limit && !limitFromHeader) settleLimit();
    if (limitFromHeader && produced >= stopAt) return produced;
    refill();
    const bool atLimit = produced >= limit;
    // At the limit one more byte is asked for, into a scratch window: when the stream ends right
    // there its trailer is still checked; when it goes on, nothing a reader can use follows.
    std::uint8_t* const target = limitFromHeader ? window : probe + produced;
    const std::size_t room =
        atLimit ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(kInflateWindow, limit - produced));
    stream.next_out = target;
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t got = room - stream.avail_out;
    if (atLimit) {
      if (got > 0) {
        result = Z_STREAM_END;
        break;
      }
    } else {
      produced += got;
      if (limitFromHeader && got > 0) take(std::span<const std::uint8_t>(window, got));
    }
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && fed < compressed.size()) {
      continue;  // the piece ran out; the next one goes in above
    }
    if (result != Z_OK) break;
  }
  if (result != Z_STREAM_END) {
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && fed == compressed.size() && fed < whole) throw HeadRanOut{};
    // The whole file went in and the stream still wants more: the file ends before its stream does.
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && fed == compressed.size() && fed > 0) {
      throw SPZError::invalidFormat("SPZ file is cut short: its gzip stream breaks off before its end");
    }
    throw SPZError::invalidFormat("gzip inflate failed: " + std::to_string(result));
  }
  // A stream shorter than the header probe.
  if (!limitFromHeader) settleLimit();
  return produced;
}

// Where each section starts in the inflated data and how many bytes a splat takes in it, in
// stream order; empty when the header is not one the readers accept.
struct SPZSections {
  std::uint64_t headerBytes = 0;
  std::uint64_t points = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sections;  // (offset, bytes per splat)
  std::uint64_t end = 0;
};

std::optional<SPZSections> spzSections(std::span<const std::uint8_t> header) {
  if (header.size() < 12) return std::nullopt;
  splat::ByteCursor cursor{header};
  const std::uint32_t magic = splat::readU32LE(cursor);
  const std::uint32_t version = splat::readU32LE(cursor);
  const std::uint64_t n = splat::readU32LE(cursor);
  if (magic != kSPZMagic || version < 1 || version > 3) return std::nullopt;
  if (version != 1 && header.size() < 16) return std::nullopt;
  const int k = version == 1 ? 0 : spzCoefficientsForDegree(header[12]);
  if (k < 0) return std::nullopt;
  const SPZSectionBytes s = spzSectionBytesPerSplat(version, k);
  SPZSections out;
  out.headerBytes = spzHeaderBytes(version);
  out.points = n;
  std::uint64_t at = out.headerBytes;
  std::vector<std::uint64_t> rows = {s.positions, s.alphas, s.colors, s.scales, s.rotations, s.sh};
  if (version != 1 && header[14] >= kSPZLodFlagThreshold) {
    rows.push_back(2);
    rows.push_back(4);
  }
  for (std::uint64_t perSplat : rows) {
    if (perSplat == 0) continue;
    out.sections.emplace_back(at, perSplat);
    at += n * perSplat;
  }
  out.end = at;
  return out;
}

}  // namespace

std::vector<std::uint8_t> gunzipData(std::span<const std::uint8_t> compressed) {
  std::vector<std::uint8_t> output;
  output.reserve(compressed.size() <= std::numeric_limits<std::size_t>::max() / 2
                     ? compressed.size() * 2
                     : compressed.size());
  inflateSPZ(compressed, [&](std::span<const std::uint8_t> piece) {
    output.insert(output.end(), piece.begin(), piece.end());
  });
  return output;
}

namespace {

// What the file's first bytes `head` say of its header; `complete`: they are all the head read
// may hold (the whole file, the bound, or where a file cut short ended).
SPZHeadAnswer spzHeadFrom(std::span<const std::uint8_t> head, std::uint64_t fileBytes, bool complete) {
  std::vector<std::uint8_t> header;
  try {
    inflateSPZ(
        head,
        [&](std::span<const std::uint8_t> piece) {
          if (header.empty()) header.assign(piece.begin(), piece.end());
        },
        kHeaderProbe, fileBytes);
  } catch (const HeadRanOut&) {
    // A stream never runs out of the whole file (it fails to inflate there): only the bound ends
    // it, or a file cut short while it was read.
    if (complete && head.size() >= kSPZHeadBounds.limit) {
      return SPZHeadAnswer::refusal("no SPZ header inflates from the first " +
                                    std::to_string(kSPZHeadBounds.limit >> 20) + " MiB of the file");
    }
    if (complete) return SPZHeadAnswer::refusal("SPZ file is cut short: its gzip stream breaks off before its end");
    return SPZHeadAnswer::needs(head.size() + 1);
  } catch (const SPZError& error) {
    return SPZHeadAnswer::refusal(error.what());
  }
  const std::optional<SPZSections> sections = spzSections(header);
  if (!sections) {
    // The parser's own words for the header it refuses.
    try {
      parseSPZ(header);
      return SPZHeadAnswer::refusal(SPZError::truncated().what());
    } catch (const SPZError& error) {
      return SPZHeadAnswer::refusal(error.what());
    }
  }
  const std::uint32_t version = splat::u32LEAt(header, 4);
  return SPZHeadAnswer::found(
      SPZDeclaredSize{sections->points, version == 1 ? 0 : static_cast<int>(header[12]), sections->end});
}

}  // namespace

SPZHeadAnswer readSPZHead(headread::HeadSource& file) {
  const std::uint64_t fileBytes = file.fileBytes();
  return headread::answerFromPrefix<SPZDeclaredSize>(
      file, kSPZHeadBounds,
      [fileBytes](std::span<const std::uint8_t> head, bool complete) { return spzHeadFrom(head, fileBytes, complete); });
}

std::optional<SPZDeclaredSize> peekSPZDeclaredSize(std::span<const std::uint8_t> compressed) {
  // The whole file is held: its header inflates from it wherever it ends.
  const SPZHeadAnswer answer = spzHeadFrom(compressed, compressed.size(), true);
  if (answer.kind != SPZHeadAnswer::Kind::value) return std::nullopt;
  return answer.value;
}

SPZDeclaredSize readSPZDeclaredSize(const OpenedFile& file) {
  headread::FileHeadSource source = file.headSource();
  const SPZHeadAnswer answer = readSPZHead(source);
  if (answer.kind != SPZHeadAnswer::Kind::value) throw SPZError::invalidFormat(answer.reason);
  return answer.value;
}

SPZFirstPoints gunzipSPZFirstPoints(std::span<const std::uint8_t> compressed, std::uint64_t keepPoints) {
  SPZFirstPoints result;
  std::optional<SPZSections> sections;
  std::uint64_t at = 0;  // stream offset of the next piece
  const std::uint64_t inflated = inflateSPZ(compressed, [&](std::span<const std::uint8_t> piece) {
    if (at == 0) {
      sections = spzSections(piece);
      if (!sections) {
        // Not a header the readers accept: they refuse it from these bytes.
        result.data.assign(piece.begin(), piece.end());
        at += piece.size();
        return;
      }
      result.declaredPoints = sections->points;
      const std::uint64_t kept = std::min(keepPoints, sections->points);
      std::uint64_t perSplat = 0;
      for (const auto& [offset, bytes] : sections->sections) perSplat += bytes;
      result.data.reserve(static_cast<std::size_t>(sections->headerBytes + kept * perSplat));
      result.data.assign(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(piece.size(), sections->headerBytes)));
      for (int i = 0; i < 4; ++i) result.data[8 + i] = static_cast<std::uint8_t>(kept >> (8 * i));
      // The rest of the probe belongs to the first section.
      piece = piece.subspan(result.data.size());
      at = result.data.size();
    }
    if (!sections) return;
    const std::uint64_t kept = std::min(keepPoints, sections->points);
    const std::uint64_t pieceEnd = at + piece.size();
    for (const auto& [offset, bytes] : sections->sections) {
      const std::uint64_t from = std::max(offset, at);
      const std::uint64_t to = std::min(offset + kept * bytes, pieceEnd);
      if (from < to) {
        result.data.insert(result.data.end(), piece.begin() + static_cast<std::ptrdiff_t>(from - at),
                           piece.begin() + static_cast<std::ptrdiff_t>(to - at));
      }
    }
    at = pieceEnd;
  });
  result.inflatedBytes = inflated;
  // A stream that ends inside its sections is cut back to the header, so every reader finds
  // the sections missing and refuses it with its own words, as it would the whole stream.
  if (sections && inflated < sections->end) {
    result.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(result.data.size(), sections->headerBytes)));
  }
  return result;
}

GaussianCloud parseSPZ(std::span<const std::uint8_t> data) {
  splat::ByteCursor cursor{data};
  try {
    return parseSPZ(cursor);
  } catch (const splat::CursorError&) {
    throw SPZError::truncated();
  }
}

GaussianCloud parseSPZ(splat::ByteCursor& cursor) {
  const std::uint32_t magic = splat::readU32LE(cursor);
  const std::uint32_t version = splat::readU32LE(cursor);
  if (magic != kSPZMagic) {
    char text[32];
    std::snprintf(text, sizeof text, "Bad magic: 0x%08x", magic);
    throw SPZError::invalidFormat(text);
  }

  GaussianCloud cloud;
  unsigned degree = 0;
  unsigned fractionalBits = 0;
  std::uint32_t numPoints = 0;
  if (version == 1) {
    numPoints = splat::readU32LE(cursor);
  } else if (version == 2 || version == 3) {
    numPoints = splat::readU32LE(cursor);
    degree = splat::readU8(cursor);
    fractionalBits = splat::readU8(cursor);
    cloud.antialiased = (splat::readU8(cursor) & 1u) != 0;
    splat::skipBytes(cursor, 1);  // reserved
  } else {
    throw SPZError::invalidFormat("Unsupported version: " + std::to_string(version));
  }
  const int k = spzCoefficientsForDegree(degree);
  if (k < 0) throw SPZError::invalidFormat("Unsupported SH degree: " + std::to_string(degree));

  const std::uint64_t n = numPoints;
  const SPZSectionBytes per = spzSectionBytesPerSplat(version, k);
  // Every section is in hand before anything is allocated, so the arrays below are bounded by
  // the data actually present.
  const auto positions = splat::readRows(cursor, n, per.positions);
  const auto alphas = splat::readRows(cursor, n, per.alphas);
  const auto colors = splat::readRows(cursor, n, per.colors);
  const auto scales = splat::readRows(cursor, n, per.scales);
  const auto rotations = splat::readRows(cursor, n, per.rotations);
  const auto sh = splat::readRows(cursor, n, per.sh);

  cloud.numPoints = static_cast<std::int64_t>(n);
  cloud.shDegree = static_cast<int>(degree);
  cloud.positions.resize(n);
  cloud.scalesExp.resize(n);
  cloud.rotationsXYZ.resize(n);
  cloud.alphasU8.assign(alphas.begin(), alphas.end());
  cloud.colorsU8.resize(n);

  // Positions: half floats (version 1) or 24-bit two's-complement fixed point.
  for (std::uint64_t i = 0; i < n; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      float value;
      if (version == 1) {
        value = halfToFloat(splat::loadU16LE(positions.data() + (i * 3 + axis) * 2));
      } else {
        std::int32_t fixed =
            static_cast<std::int32_t>(splat::loadU24LE(positions.data() + (i * 3 + axis) * 3));
        if (fixed & 0x800000) fixed -= 0x1000000;
        // Scaling by a power of two is the division by 2^fractionalBits, correctly rounded, and
        // stays meaningful for counts whose power fits no integer (up to 255).
        value = std::ldexp(static_cast<float>(fixed), -static_cast<int>(fractionalBits));
      }
      cloud.positions[i][axis] = value;
    }
  }

  for (std::uint64_t i = 0; i < 3 * n; ++i) {
    cloud.scalesExp[i / 3][i % 3] = static_cast<float>(scales[i]) / 16.0f - 10.0f;
  }

  for (std::uint64_t i = 0; i < n; ++i) {
    float q[4];  // x, y, z, w
    if (version == 3) {
      std::uint32_t u = splat::loadU32LE(rotations.data() + i * 4);
      const unsigned largest = u >> 30;
      float sumSquares = 0.0f;
      for (int c = 3; c >= 0; --c) {
        if (static_cast<unsigned>(c) == largest) continue;
        const float magnitude = static_cast<float>(u & 0x1FFu) / 511.0f * 0.70710677f;
        q[c] = (u & 0x200u) != 0 ? -magnitude : magnitude;
        sumSquares += q[c] * q[c];
        u >>= 10;
      }
      const float rest = 1.0f - sumSquares;
      q[largest] = rest > 0.0f ? std::sqrt(rest) : 0.0f;
      const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      if (length == 0.0f) {
        q[0] = q[1] = q[2] = 0.0f;
        q[3] = 1.0f;
      } else {
        for (float& c : q) c /= length;
      }
      if (q[3] < 0.0f) {
        for (float& c : q) c = -c;
      }
    } else {
      for (int c = 0; c < 3; ++c) q[c] = static_cast<float>(rotations[i * 3 + c]) / 127.5f - 1.0f;
    }
    cloud.rotationsXYZ[i] = {q[0], q[1], q[2]};
  }

  for (std::uint64_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float dc = (static_cast<float>(colors[i * 3 + c]) / 255.0f - 0.5f) / 0.15f;
      const float v = 0.5f + 0.2820948f * dc;
      std::uint8_t byte = 0;
      if (v > 0.0f) byte = static_cast<std::uint8_t>(std::round((v < 1.0f ? v : 1.0f) * 255.0f));
      cloud.colorsU8[i][c] = byte;
    }
  }

  if (k > 0) {
    std::vector<std::array<float, 3>> coefficients(n * static_cast<std::uint64_t>(k));
    for (std::uint64_t j = 0; j < coefficients.size(); ++j) {
      for (int c = 0; c < 3; ++c) {
        coefficients[j][c] = (static_cast<float>(sh[j * 3 + c]) - 128.0f) / 128.0f;
      }
    }
    cloud.shCoeffs = std::move(coefficients);
  }

  // Change of frame: half a turn about X. SH basis functions odd in y or z change sign.
  if (k > 0) {
    static constexpr int kNegated[] = {0, 1, 3, 6, 8, 10, 11, 13};
    auto& coefficients = *cloud.shCoeffs;
    for (std::uint64_t i = 0; i < n; ++i) {
      for (int index : kNegated) {
        if (index >= k) break;
        for (float& value : coefficients[i * k + index]) value = -value;
      }
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    auto& p = cloud.positions[i];
    p[1] = -p[1];
    p[2] = -p[2];

    auto& r = cloud.rotationsXYZ[i];
    float q[4] = {r[0], r[1], r[2], 0.0f};
    const float ww = 1.0f - q[0] * q[0] - q[1] * q[1] - q[2] * q[2];
    q[3] = std::sqrt(ww > 0.0f ? ww : 0.0f);
    auto normalise = [](float (&v)[4]) {
      const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
      if (length == 0.0f) {
        v[0] = v[1] = v[2] = 0.0f;
        v[3] = 1.0f;
      } else {
        for (float& c : v) c /= length;
      }
    };
    normalise(q);
    q[1] = -q[1];
    q[2] = -q[2];
    normalise(q);
    r = {q[0], q[1], q[2]};
  }
  return cloud;
}

}  // namespace nimbrel
