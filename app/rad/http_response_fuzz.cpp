// libFuzzer target for what the HTTP source reads from a server's answers: decimal lengths, the
// Content-Range of the open's probe and of a range response, and the check of a range response
// against the block asked for. The input is a header value, a line break, then the status, the
// body size and the block (offset, count, file length) as decimal words. Any bytes give a block position inside the body or a RAD error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "app/platform/errors/platform_error.h"
#include "app/rad/http_rad_chunk_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t lineEnd = input.find('\n');
  const std::string header = input.substr(0, lineEnd);
  nimbrel::parseDecimalInt64(header);
  nimbrel::contentRangeTotal(header);

  std::istringstream words(lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1));
  std::string status, body, offset, count, length;
  words >> status >> body >> offset >> count >> length;
  const auto value = [](const std::string& text) { return nimbrel::parseDecimalInt64(text).value_or(0); };
  const std::int64_t bodySize = value(body) < 0 ? 0 : value(body);
  const std::optional<std::string> contentRange =
      header.empty() ? std::nullopt : std::optional<std::string>(header);
  nimbrel::contentRangeMatches(contentRange, value(offset), value(count), value(length));
  try {
    const std::int64_t start =
        nimbrel::rangeResponseBlockStart(static_cast<long>(value(status)), contentRange,
                                         static_cast<std::size_t>(bodySize), value(offset), value(count), value(length));
    // The block lies inside the body and inside the file.
    if (start < 0 || start > bodySize || value(count) > bodySize - start || value(offset) + value(count) > value(length)) {
      __builtin_trap();
    }
  } catch (const nimbrel::PlatformError&) {
  }
  return 0;
}
