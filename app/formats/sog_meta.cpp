/*
 * Turns the bytes of a metadata document into one of two typed layouts. The text is parsed once
 * into a JSON tree, and each layout's decoder walks that tree through small helpers that look up a
 * key, check the value's type and convert it. A helper that meets a misfit throws Mismatch, which
 * abandons the layout being tried and is caught at the end, where the next layout gets its turn.
 * Only types and number ranges are checked, so list lengths, negative counts and empty names pass
 * through to the caller.
 */
#include "app/formats/sog_meta.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace nimbrel {

namespace {

using Json = nlohmann::json;

// Thrown inside this file when a document does not fit a layout.
struct Mismatch {};

// Null counts as absent, so an optional key written as null is skipped and a required one fails.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

const Json& required(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) throw Mismatch{};
  return *value;
}

const Json& asObject(const Json& value) {
  if (!value.is_object()) throw Mismatch{};
  return value;
}

float asFloat(const Json& value) {
  if (!value.is_number()) throw Mismatch{};
  // Types are tested before each get, because the library's own type error is not a Mismatch and
  // would escape the catches in parseSOGMeta.
  const double d = value.get<double>();
  // Numbers a float cannot hold are refused, not turned into infinities.
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) throw Mismatch{};
  return static_cast<float>(d);
}

// Whole numbers written as floats are accepted: 2.0 gives 2, while 2.5 throws.
std::int64_t asInt64(const Json& value) {
  if (value.is_number_integer()) {
    // The library keeps non-negative integers as unsigned, so one above the int64 maximum would
    // turn negative in the conversion below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw Mismatch{};
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The upper bound is exclusive because 2^63 is exact as a double but one past the largest
    // int64, and casting it would be undefined.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  throw Mismatch{};
}

std::string asString(const Json& value) {
  if (!value.is_string()) throw Mismatch{};
  return value.get<std::string>();
}

// One bad element fails the whole array; an empty array gives an empty vector.
template <typename T, typename F>
std::vector<T> asArray(const Json& value, F element) {
  if (!value.is_array()) throw Mismatch{};
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(element(item));
  return out;
}

std::vector<std::string> strings(const Json& object, const char* key) {
  return asArray<std::string>(required(object, key), asString);
}
std::vector<float> floats(const Json& object, const char* key) {
  return asArray<float>(required(object, key), asFloat);
}
std::vector<std::int64_t> integers(const Json& value) {
  return asArray<std::int64_t>(value, asInt64);
}

SOGQuats quats(const Json& root) {
  const Json& q = asObject(required(root, "quats"));
  SOGQuats out;
  out.files = strings(q, "files");
  if (const Json* encoding = member(q, "encoding")) out.encoding = asString(*encoding);
  return out;
}

SOGMetaV2 decodeV2(const Json& root) {
  asObject(root);
  SOGMetaV2 meta;
  if (const Json* version = member(root, "version")) meta.version = asInt64(*version);
  meta.count = asInt64(required(root, "count"));
  const Json& means = asObject(required(root, "means"));
  meta.means.files = strings(means, "files");
  meta.means.mins = floats(means, "mins");
  meta.means.maxs = floats(means, "maxs");
  if (const Json* shape = member(means, "shape")) meta.means.shape = integers(*shape);
  const Json& scales = asObject(required(root, "scales"));
  meta.scales.files = strings(scales, "files");
  meta.scales.codebook = floats(scales, "codebook");
  meta.quats = quats(root);
  const Json& sh0 = asObject(required(root, "sh0"));
  meta.sh0.files = strings(sh0, "files");
  meta.sh0.codebook = floats(sh0, "codebook");
  // A missing palette is fine, but a present one with a bad field fails the whole layout.
  if (const Json* shN = member(root, "shN")) {
    asObject(*shN);
    SOGShNV2 palette;
    palette.files = strings(*shN, "files");
    palette.codebook = floats(*shN, "codebook");
    const std::int64_t bands = asInt64(required(*shN, "bands"));
    // Checked before narrowing, since 256 would otherwise wrap to 0.
    if (bands < 0 || bands > 255) throw Mismatch{};
    palette.bands = static_cast<std::uint8_t>(bands);
    meta.shN = std::move(palette);
  }
  return meta;
}

SOGMetaV1 decodeV1(const Json& root) {
  asObject(root);
  SOGMetaV1 meta;
  const Json& means = asObject(required(root, "means"));
  meta.means.files = strings(means, "files");
  meta.means.mins = floats(means, "mins");
  meta.means.maxs = floats(means, "maxs");
  meta.means.shape = integers(required(means, "shape"));
  const Json& scales = asObject(required(root, "scales"));
  meta.scales.files = strings(scales, "files");
  meta.scales.mins = floats(scales, "mins");
  meta.scales.maxs = floats(scales, "maxs");
  meta.quats = quats(root);
  const Json& sh0 = asObject(required(root, "sh0"));
  meta.sh0.files = strings(sh0, "files");
  meta.sh0.mins = floats(sh0, "mins");
  meta.sh0.maxs = floats(sh0, "maxs");
  if (const Json* shN = member(root, "shN")) {
    asObject(*shN);
    SOGShNV1 palette;
    palette.files = strings(*shN, "files");
    // Here the range is a single number for the whole palette, not a list as in the other
    // properties.
    palette.mins = asFloat(required(*shN, "mins"));
    palette.maxs = asFloat(required(*shN, "maxs"));
    palette.shape = integers(required(*shN, "shape"));
    meta.shN = std::move(palette);
  }
  return meta;
}

}  // namespace

std::optional<SOGMetaRoot> parseSOGMeta(std::span<const std::uint8_t> json) {
  const Json root = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::nullopt;
  // The order decides documents that satisfy both layouts. Each attempt builds its own result, so
  // nothing from a failed first try reaches the second.
  try {
    return SOGMetaRoot(decodeV2(root));
  } catch (const Mismatch&) {
  }
  try {
    return SOGMetaRoot(decodeV1(root));
  } catch (const Mismatch&) {
  }
  return std::nullopt;
}

}  // namespace nimbrel
