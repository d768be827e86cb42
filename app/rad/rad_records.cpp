/*
 * Turns JSON bytes into plain records and throws at the first value that does not fit. Both
 * decoders parse the text into a local tree, check that the root is an object and then read its
 * keys one at a time. Presence and type are settled separately: find or require looks a key up,
 * and the as... helpers convert what was found. Lookups hand out pointers and references into the
 * tree, so the tree must outlive their use.
 */
#include "app/rad/rad_records.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "app/rad/rad_errors.h"

namespace nimbrel {

namespace {

using nlohmann::json;

// Replaces the library's exception with the JSON domain error. Empty input ends here too, since it
// is not a valid JSON text.
json parse(std::span<const std::uint8_t> bytes) {
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    throw jsonError(kJSONSyntax, std::string("JSON: ") + e.what());
  }
}

const json& requireObject(const json& value, const char* what) {
  if (!value.is_object()) throw jsonError(kJSONTypeMismatch, std::string("JSON: expected an object for ") + what);
  return value;
}

// Returns null both for an absent key and for an explicit null, so require reports {"version":
// null} as a missing key, not as a type mismatch.
const json* find(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& require(const json& object, const char* key) {
  const json* value = find(object, key);
  if (!value) throw jsonError(kJSONMissingKey, std::string("JSON: missing key \"") + key + "\"");
  return *value;
}

[[noreturn]] void mismatch(const char* key, const char* type) {
  throw jsonError(kJSONTypeMismatch, std::string("JSON: \"") + key + "\" is not " + type);
}

// The parser holds non-negative integers as unsigned and negative ones as signed, hence two
// branches. 9223372036854775808 still fits the unsigned type and is refused by the range test;
// 18446744073709551616 and 5.0 arrive as floating point and fail as not an integer.
std::int64_t asInt(const json& value, const char* key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      mismatch(key, "a 64-bit integer");
    }
    return static_cast<std::int64_t>(u);
  }
  mismatch(key, "an integer");
}

std::string asString(const json& value, const char* key) {
  if (!value.is_string()) mismatch(key, "a string");
  return value.get<std::string>();
}

bool asBool(const json& value, const char* key) {
  if (!value.is_boolean()) mismatch(key, "a boolean");
  return value.get<bool>();
}

// Integers are accepted as well: "min": -12 gives -12.0f.
float asFloat(const json& value, const char* key) {
  if (!value.is_number()) mismatch(key, "a number");
  return static_cast<float>(value.get<double>());
}

const json& asArray(const json& value, const char* key) {
  if (!value.is_array()) mismatch(key, "an array");
  return value;
}

std::optional<std::int64_t> optionalInt(const json& object, const char* key) {
  const json* v = find(object, key);
  return v ? std::optional(asInt(*v, key)) : std::nullopt;
}

}  // namespace

RADMeta decodeRADMetaJSON(std::span<const std::uint8_t> bytes) {
  const json root = parse(bytes);
  requireObject(root, "the metadata");
  RADMeta meta;
  meta.version = asInt(require(root, "version"), "version");
  meta.type = asString(require(root, "type"), "type");
  meta.count = asInt(require(root, "count"), "count");
  if (const json* v = find(root, "lodTree")) meta.lodTree = asBool(*v, "lodTree");
  // An empty object still sets the outer optional: {} gives an encoding with lodOpacity unset,
  // which differs from having no encoding.
  if (const json* v = find(root, "splatEncoding")) {
    requireObject(*v, "splatEncoding");
    RADSplatEncoding encoding;
    if (const json* o = find(*v, "lodOpacity")) encoding.lodOpacity = asBool(*o, "lodOpacity");
    meta.splatEncoding = encoding;
  }
  for (const json& entry : asArray(require(root, "chunks"), "chunks")) {
    requireObject(entry, "a chunk entry");
    RADChunkRange range;
    range.offset = asInt(require(entry, "offset"), "offset");
    range.bytes = asInt(require(entry, "bytes"), "bytes");
    // An absent base or count stays unset instead of becoming 0, so the two remain
    // distinguishable.
    range.base = optionalInt(entry, "base");
    range.count = optionalInt(entry, "count");
    meta.chunks.push_back(range);
  }
  return meta;
}

// Judges presence, type and integer width; offsets, lengths and payloadBytes are passed on without
// being compared with one another.
RADChunkMeta decodeRADChunkMetaJSON(std::span<const std::uint8_t> bytes) {
  const json root = parse(bytes);
  requireObject(root, "the chunk header");
  RADChunkMeta chunk;
  chunk.version = asInt(require(root, "version"), "version");
  chunk.base = asInt(require(root, "base"), "base");
  chunk.count = asInt(require(root, "count"), "count");
  chunk.payloadBytes = asInt(require(root, "payloadBytes"), "payloadBytes");
  for (const json& entry : asArray(require(root, "properties"), "properties")) {
    requireObject(entry, "a property entry");
    RADProperty p;
    p.offset = asInt(require(entry, "offset"), "offset");
    p.bytes = asInt(require(entry, "bytes"), "bytes");
    p.property = asString(require(entry, "property"), "property");
    p.encoding = asString(require(entry, "encoding"), "encoding");
    if (const json* v = find(entry, "compression")) p.compression = asString(*v, "compression");
    if (const json* v = find(entry, "min")) p.min = asFloat(*v, "min");
    if (const json* v = find(entry, "max")) p.max = asFloat(*v, "max");
    chunk.properties.push_back(std::move(p));
  }
  return chunk;
}

}  // namespace nimbrel
