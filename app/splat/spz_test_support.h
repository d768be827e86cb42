// Builders of SPZ bytes and gzip/zlib wrappers for the reader tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::spztest {

using Bytes = std::vector<std::uint8_t>;

// Appends the low byte first whatever the host's byte order: 0x5053474E becomes 4E 47 53 50.
inline void putU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes header(std::uint32_t version, std::uint32_t n, std::uint8_t degree = 0,
                    std::uint8_t fractionalBits = 0, std::uint8_t flags = 0) {
  Bytes out;
  putU32(out, 0x5053474Eu);
  putU32(out, version);
  putU32(out, n);
  // A version 1 header ends here at 12 bytes, so the degree, fractional bits and flags arguments
  // have no effect on it. Any other version, even an unsupported one, gets 16 bytes.
  if (version != 1) {
    out.push_back(degree);
    out.push_back(fractionalBits);
    out.push_back(flags);
    out.push_back(0);
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// windowBits 31 writes a gzip wrapper, 15 a zlib wrapper.
inline Bytes deflateWith(const Bytes& data, int windowBits, const Bytes* dictionary = nullptr) {
  // Zeroing leaves the allocator fields null, which makes zlib use its default ones.
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  if (dictionary != nullptr) {
    // The dictionary has to be set after initialisation and before the first deflate call.
    deflateSetDictionary(&s, dictionary->data(), static_cast<uInt>(dictionary->size()));
  }
  // Room for the worst case, because the single Z_FINISH call below must write the whole stream.
  Bytes out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// 31 is the 15-bit window plus 16, zlib's request for a gzip wrapper.
inline Bytes gzip(const Bytes& data) { return deflateWith(data, 31); }
inline Bytes zlibWrap(const Bytes& data) { return deflateWith(data, 15); }

}  // namespace nimbrel::spztest
