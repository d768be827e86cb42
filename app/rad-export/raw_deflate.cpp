/*
 * Compresses a whole buffer into a headerless deflate stream, collecting the output through a
 * fixed stack window. Each pass refills the input if it is used up, runs deflate once and appends
 * what was produced, until zlib reports the end of the stream. Failures come back as a status,
 * with no bytes.
 */
#include "app/rad-export/raw_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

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
    // A new piece is supplied only once the previous one is consumed; moving next_in earlier would
    // skip input.
    if (stream.avail_in == 0 && fed < input.size()) {
      const std::size_t piece = std::min(kMaxPiece, input.size() - fed);
      stream.next_in = const_cast<Bytef*>(input.data() + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    // The last piece already goes in with Z_FINISH, and since fed no longer changes, every later
    // call repeats it as zlib requires. Z_OK then just means that the window was full.
    const int flush = fed == input.size() ? Z_FINISH : Z_NO_FLUSH;
    stream.next_out = window;
    stream.avail_out = kWindow;
    const int rc = deflate(&stream, flush);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      deflateEnd(&stream);
      result.status = RawDeflateStatus::deflateFailed;
      result.zlibStatus = rc;
      // Drops output from earlier passes, so a failure never carries a partial stream.
      result.bytes.clear();
      return result;
    }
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

}  // namespace nimbrel
