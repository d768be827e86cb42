/*
 * Compresses and expands raw deflate streams with zlib, moving data through 64 KiB steps. Both
 * directions run the same loop: refill the input when it is used up, offer fresh output room, call
 * zlib, take what was produced, and stop at the end of the stream. Failures leave by different
 * ways, as a status from deflate and as an exception from inflate, and the zlib state is released
 * on each of these paths.
 */
#include "app/rad/raw_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "app/rad/rad_errors.h"

namespace nimbrel {

RawDeflateResult rawDeflate(std::span<const std::uint8_t> input, int level) {
  RawDeflateResult result;
  if (input.empty()) return result;

  z_stream stream{};
  const int init = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (init != Z_OK) {
    result.status = RawDeflateStatus::initFailed;
    result.zlibStatus = init;
    return result;
  }
  // zlib counts input in 32 bits; feed larger inputs in pieces rather than refuse them.
  constexpr std::size_t kMaxPiece = std::numeric_limits<uInt>::max();
  std::size_t fed = 0;
  constexpr std::size_t kWindow = 65536;
  std::uint8_t window[kWindow];
  for (;;) {
    if (stream.avail_in == 0 && fed < input.size()) {
      const std::size_t piece = std::min(kMaxPiece, input.size() - fed);
      stream.next_in = const_cast<Bytef*>(input.data() + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    // Z_FINISH is due once the last piece has been handed over. A full window then returns Z_OK,
    // and the loop calls again until Z_STREAM_END.
    const int flush = fed == input.size() ? Z_FINISH : Z_NO_FLUSH;
    stream.next_out = window;
    stream.avail_out = kWindow;
    const int rc = deflate(&stream, flush);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      deflateEnd(&stream);
      result.status = RawDeflateStatus::deflateFailed;
      result.zlibStatus = rc;
      // Drops the partial output, so a failed result carries no truncated stream.
      result.bytes.clear();
      return result;
    }
    // Appends just the part of the window that this call filled.
    result.bytes.insert(result.bytes.end(), window, window + (kWindow - stream.avail_out));
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return result;
}

std::string rawDeflateFailureText(const RawDeflateResult& result) {
  switch (result.status) {
    case RawDeflateStatus::ok:
      return {};
    case RawDeflateStatus::initFailed:
      return "deflateInit2 failed with status " + std::to_string(result.zlibStatus);
    case RawDeflateStatus::deflateFailed:
      return "deflate failed with status " + std::to_string(result.zlibStatus);
  }
  return {};
}

std::vector<std::uint8_t> inflateRADPayload(std::span<const std::uint8_t> stored,
                                            std::int64_t expected) {
  if (stored.empty()) return {};  // no stream at all; the decoder judges the size
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw radError(RADErrorCode::inflateInitFailed, "RAD: inflateInit2 failed");
  // Zero or a negative size keeps nothing, yet the stream is still run to its end.
  const std::uint64_t keep = expected > 0 ? static_cast<std::uint64_t>(expected) : 0;
  std::vector<std::uint8_t> out;
  out.reserve(keep);
  constexpr std::size_t kWindow = 65536;
  std::vector<std::uint8_t> window(kWindow);
  std::uint64_t total = 0;  // every byte the stream produced, kept or not
  std::size_t fed = 0;
  int rc = Z_OK;
  for (;;) {
    if (stream.avail_in == 0 && fed < stored.size()) {
      const std::size_t piece = std::min<std::size_t>(stored.size() - fed, std::numeric_limits<uInt>::max());
      stream.next_in = const_cast<Bytef*>(stored.data() + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    // Inflate straight into the result while it still wants bytes; the remainder goes through
    // the window and is dropped.
    const bool intoResult = out.size() < keep;
    std::size_t room = kWindow;
    std::size_t before = out.size();
    if (intoResult) {
      // Room is capped at what is still wanted: for 100000 expected bytes, full steps offer 65536
      // and then 34464. If the end marker has not been read by then, the next call goes through
      // the window and may produce 0 bytes.
      room = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, keep - out.size()));
      out.resize(before + room);
      stream.next_out = out.data() + before;
    } else {
      stream.next_out = window.data();
    }
    stream.avail_out = static_cast<uInt>(room);
    rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = room - stream.avail_out;
    // Cuts off the part that inflate did not fill, so out.size() counts real bytes and the next
    // write continues right behind them.
    if (intoResult) out.resize(before + produced);
    total += produced;
    if (rc == Z_STREAM_END) break;
    // Input that runs out before the end of the stream also lands here: inflate can make no
    // progress and returns Z_BUF_ERROR, which keeps the loop from spinning.
    if (rc != Z_OK) {
      inflateEnd(&stream);
      throw radError(RADErrorCode::inflateFailed, "RAD: inflate failed (" + std::to_string(rc) + ")");
    }
  }
  inflateEnd(&stream);
  if (out.size() < keep) {
    throw radError(RADErrorCode::decompressedPayloadTooSmall,
                   "RAD: decompressed payload too small (" + std::to_string(total) + " < " +
                       std::to_string(expected) + ")");
  }
  return out;
}

}  // namespace nimbrel
