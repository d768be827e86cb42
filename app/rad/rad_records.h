// The JSON records of a RAD file: the file's metadata and each chunk's header. Keys equal the
// field names; unknown keys are ignored. Integers are signed 64-bit, floats 32-bit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nimbrel {

struct RADSplatEncoding {
  std::optional<bool> lodOpacity;
};

struct RADChunkRange {
  std::int64_t offset = 0;  // from the chunk area start
  std::int64_t bytes = 0;
  std::optional<std::int64_t> base;
  std::optional<std::int64_t> count;
};

struct RADMeta {
  std::int64_t version = 0;
  std::string type;
  std::int64_t count = 0;
  bool lodTree = false;  // false when the key is absent
  std::optional<RADSplatEncoding> splatEncoding;
  std::vector<RADChunkRange> chunks;
};

struct RADProperty {
  std::int64_t offset = 0;  // from the payload start
  std::int64_t bytes = 0;   // stored length, without padding
  std::string property;
  std::string encoding;
  std::optional<std::string> compression;
  std::optional<float> min;
  std::optional<float> max;
};

struct RADChunkMeta {
  std::int64_t version = 0;
  std::int64_t base = 0;
  std::int64_t count = 0;
  std::int64_t payloadBytes = 0;
  std::vector<RADProperty> properties;
};

// Decode one JSON text. A syntax error, a missing required key, a value of the wrong type or an
// integer outside 64 bits fails with a "JSON" domain error; a null optional counts as absent.
RADMeta decodeRADMetaJSON(std::span<const std::uint8_t> json);
RADChunkMeta decodeRADChunkMetaJSON(std::span<const std::uint8_t> json);

}  // namespace nimbrel
