// A small zip writer for the reader tests: stored or raw-deflated entries, with every field the
// tests need to falsify open to change before the bytes are laid out.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::ziptest {

using Bytes = std::vector<std::uint8_t>;

inline void putU16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void putU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes rawDeflate(const Bytes& input) {
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Bytes out(deflateBound(&s, input.size()) + 16);
  s.next_in = const_cast<Bytef*>(input.data());
  s.avail_in = static_cast<uInt>(input.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // erase, not resize: shrinking this way keeps GCC's object-size analysis quiet under ASan.
  out.erase(out.end() - s.avail_out, out.end());
  deflateEnd(&s);
  return out;
}

inline std::uint32_t crcOf(const Bytes& b) {
  return static_cast<std::uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0), b.data(), b.size()));
}

struct Entry {
  std::string name;
  Bytes content;
  std::uint16_t method = 8;  // 0 stored, 8 deflated; any other value is written as stored bytes
  // Overrides of what the headers declare, for damaged archives.
  std::optional<std::uint32_t> declaredSize;
  std::optional<std::uint32_t> declaredCrc;
  std::optional<Bytes> payload;  // the stored data bytes instead of the encoded content
  std::string localName;         // a different name in the local header (lengths differ)
  Bytes localExtra;
};

struct Options {
  std::string comment;
  std::optional<std::uint16_t> declaredTotal;
};

inline Bytes makeZip(const std::vector<Entry>& entries, const Options& options = {}) {
  Bytes out;
  Bytes central;
  for (const Entry& e : entries) {
    const Bytes payload = e.payload ? *e.payload : (e.method == 8 ? rawDeflate(e.content) : e.content);
    const std::uint32_t crc = e.declaredCrc.value_or(crcOf(e.content));
    const std::uint32_t size =
        e.declaredSize.value_or(static_cast<std::uint32_t>(e.content.size()));
    const std::string localName = e.localName.empty() ? e.name : e.localName;
    const auto offset = static_cast<std::uint32_t>(out.size());
    putU32(out, 0x04034b50u);
    putU16(out, 20);
    putU16(out, 0);
    putU16(out, e.method);
    putU32(out, 0);
    putU32(out, crc);
    putU32(out, static_cast<std::uint32_t>(payload.size()));
    putU32(out, size);
    putU16(out, static_cast<std::uint32_t>(localName.size()));
    putU16(out, static_cast<std::uint32_t>(e.localExtra.size()));
    out.insert(out.end(), localName.begin(), localName.end());
    out.insert(out.end(), e.localExtra.begin(), e.localExtra.end());
    out.insert(out.end(), payload.begin(), payload.end());

    putU32(central, 0x02014b50u);
    putU16(central, 20);
    putU16(central, 20);
    putU16(central, 0);
    putU16(central, e.method);
    putU32(central, 0);
    putU32(central, crc);
    putU32(central, static_cast<std::uint32_t>(payload.size()));
    putU32(central, size);
    putU16(central, static_cast<std::uint32_t>(e.name.size()));
    putU16(central, 0);
    putU16(central, 0);
    putU16(central, 0);
    putU16(central, 0);
    putU32(central, 0);
    putU32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const auto directoryOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  const auto total = options.declaredTotal.value_or(static_cast<std::uint16_t>(entries.size()));
  putU32(out, 0x06054b50u);
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, total);
  putU16(out, total);
  putU32(out, static_cast<std::uint32_t>(central.size()));
  putU32(out, directoryOffset);
  putU16(out, static_cast<std::uint32_t>(options.comment.size()));
  out.insert(out.end(), options.comment.begin(), options.comment.end());
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace nimbrel::ziptest
