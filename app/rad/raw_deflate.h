// The "gz" compression of RAD property blocks in both directions: raw deflate (RFC 1951, no zlib
// or gzip wrapper) as both RAD writers compress, and the reader's bounded raw inflate. The deflate
// reports a status, and each writer turns a failure into its own error text; the inflate fails
// with "RAD" platform errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nimbrel {

enum class RawDeflateStatus {
  ok,
  initFailed,     // deflateInit2 refused; zlibStatus holds its return value
  deflateFailed,  // deflate returned neither Z_OK nor Z_STREAM_END; zlibStatus holds it
};

struct RawDeflateResult {
  RawDeflateStatus status = RawDeflateStatus::ok;
  int zlibStatus = 0;
  std::vector<std::uint8_t> bytes;  // the stream; empty for empty input
};

// Level 1 everywhere in the system; window bits -15, memory level 8, default strategy.
RawDeflateResult rawDeflate(std::span<const std::uint8_t> input, int level);

// "deflateInit2 failed with status N" or "deflate failed with status N"; empty when ok. The
// writers use it as it stands or with a full stop after the number.
std::string rawDeflateFailureText(const RawDeflateResult& result);

// Raw inflate (window bits -15). Keeps the first `expected` bytes and runs the rest of the stream
// through a scratch window, so a corrupt tail still fails while memory stays bounded by what the
// caller needs. Fails with 55 when the stream holds fewer than `expected` bytes.
std::vector<std::uint8_t> inflateRADPayload(std::span<const std::uint8_t> stored,
                                            std::int64_t expected);

}  // namespace nimbrel
