// The metadata entry of a SOG archive ("meta.json") in its two layouts: version 2 (a count and
// per-property codebooks) and version 1 (per-property ranges, the count in a shape). Decoding
// follows a strict typed decoder: a required key that is missing or null, or any value of the
// wrong type (an integer that is not integral, a number beyond the float range, a "bands" outside
// 0..255), fails that layout. Keys not listed are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace nimbrel {

struct SOGMeansV2 {
  std::vector<std::string> files;  // [0] low bytes, [1] high bytes
  std::vector<float> mins;
  std::vector<float> maxs;
  std::optional<std::vector<std::int64_t>> shape;  // not used
};

struct SOGScalesV2 {
  std::vector<std::string> files;
  std::vector<float> codebook;
};

struct SOGQuats {
  std::vector<std::string> files;
  std::optional<std::string> encoding;
};

struct SOGSh0V2 {
  std::vector<std::string> files;
  std::vector<float> codebook;
};

struct SOGShNV2 {
  std::vector<std::string> files;  // [0] centroids, [1] labels
  std::vector<float> codebook;
  std::uint8_t bands = 0;
};

struct SOGMetaV2 {
  std::optional<std::int64_t> version;  // read, not interpreted
  std::int64_t count = 0;
  SOGMeansV2 means;
  SOGScalesV2 scales;
  SOGQuats quats;
  SOGSh0V2 sh0;
  std::optional<SOGShNV2> shN;
};

struct SOGMeansV1 {
  std::vector<std::string> files;
  std::vector<float> mins;
  std::vector<float> maxs;
  std::vector<std::int64_t> shape;  // shape[0] is the splat count
};

struct SOGScalesV1 {
  std::vector<std::string> files;
  std::vector<float> mins;
  std::vector<float> maxs;
};

struct SOGSh0V1 {
  std::vector<std::string> files;
  std::vector<float> mins;  // red, green, blue, opacity
  std::vector<float> maxs;
};

struct SOGShNV1 {
  std::vector<std::string> files;
  float mins = 0;
  float maxs = 0;
  std::vector<std::int64_t> shape;  // shape[1] is the coefficient count per splat
};

struct SOGMetaV1 {
  SOGMeansV1 means;
  SOGScalesV1 scales;
  SOGQuats quats;
  SOGSh0V1 sh0;
  std::optional<SOGShNV1> shN;
};

using SOGMetaRoot = std::variant<SOGMetaV1, SOGMetaV2>;

// Version 2 when the document satisfies it (whatever its "version" says), else version 1, else
// none (also for text that is not JSON).
std::optional<SOGMetaRoot> parseSOGMeta(std::span<const std::uint8_t> json);

}  // namespace nimbrel
