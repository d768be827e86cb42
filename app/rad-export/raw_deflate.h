// Raw deflate (RFC 1951, no zlib or gzip wrapper) as both RAD writers compress their property
// blocks. The function reports a status; each writer turns a failure into its own error text.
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

}  // namespace nimbrel
