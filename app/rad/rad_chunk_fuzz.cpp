// libFuzzer target for the RAD reader, which is fed over HTTP: the file header, each chunk's
// header and payload length, and the property decoders behind them. Any bytes give values or a
// RAD error, never a crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/platform/errors/platform_error.h"
#include "app/rad/rad_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    // A small limit keeps runs fast; every chunk header is still read.
    nimbrel::decodeRADContainerValues(bytes, 4096, true);
  } catch (const nimbrel::PlatformError&) {
  }
  // The chunk reader alone, as the paged reader calls it on a range the server sent.
  try {
    const nimbrel::RADChunkHeader header =
        nimbrel::parseRADChunkHeader(bytes, static_cast<std::int64_t>(size));
    const std::int64_t length = nimbrel::radChunkPayloadLength(bytes, header, static_cast<std::int64_t>(size));
    if (header.payloadStart + length > static_cast<std::int64_t>(size)) __builtin_trap();
  } catch (const nimbrel::PlatformError&) {
  }
  return 0;
}
