#include "app/platform/image/heif_planes.h"

#include <algorithm>
#include <string_view>

namespace nimbrel::image {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint64_t be32(Bytes b, std::size_t i) {
  return std::uint64_t{b[i]} << 24 | std::uint64_t{b[i + 1]} << 16 | std::uint64_t{b[i + 2]} << 8 | b[i + 3];
}

// One box: its type and its payload, within the bytes it was found in.
struct Box {
  std::string_view type;
  Bytes payload;
};

// The boxes of `b` one after another; none past the first whose size runs past the end.
template <typename Visit>
bool eachBox(Bytes b, Visit&& visit) {
  std::size_t at = 0;
  while (at + 8 <= b.size()) {
    std::uint64_t size = be32(b, at);
    std::size_t header = 8;
    if (size == 1) {
      if (at + 16 > b.size()) return false;
      size = be32(b, at + 8) << 32 | be32(b, at + 12);
      header = 16;
    } else if (size == 0) {
      size = b.size() - at;
    }
    if (size < header || size > b.size() - at) return false;
    const Box box{std::string_view(reinterpret_cast<const char*>(b.data() + at + 4), 4),
                  b.subspan(at + header, static_cast<std::size_t>(size) - header)};
    if (!visit(box)) return true;
    at += static_cast<std::size_t>(size);
  }
  return true;
}

// The payload of the first child of `parent` of the given type.
std::optional<Bytes> child(Bytes parent, std::string_view type) {
  std::optional<Bytes> found;
  const bool whole = eachBox(parent, [&](const Box& box) {
    if (box.type != type) return true;
    found = box.payload;
    return false;
  });
  if (!whole) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::uint32_t> heifPlaneQuarterBytes(Bytes file) {
  const std::optional<Bytes> meta = child(file, "meta");
  // 'meta' is a full box: a version and flags before its children.
  if (!meta || meta->size() < 4) return std::nullopt;
  const std::optional<Bytes> properties = child(meta->subspan(4), "iprp");
  if (!properties) return std::nullopt;
  const std::optional<Bytes> listed = child(*properties, "ipco");
  if (!listed) return std::nullopt;
  std::optional<std::uint32_t> largest;
  bool auxiliary = false;
  const bool whole = eachBox(*listed, [&](const Box& box) {
    auxiliary = auxiliary || box.type == "auxC";
    // The chroma format and the depths follow the profile, level and segmentation fields.
    if (box.type != "hvcC" || box.payload.size() < 19) return true;
    constexpr std::uint32_t kChromaQuarters[] = {0, 1, 2, 4};  // grey, 4:2:0, 4:2:2, 4:4:4
    const std::uint32_t chroma = kChromaQuarters[box.payload[16] & 3];
    const std::uint32_t bits = 8 + std::max(box.payload[17] & 7, box.payload[18] & 7);
    const std::uint32_t sampleBytes = bits > 8 ? 2 : 1;
    const std::uint32_t quarters = sampleBytes * (4 + 2 * chroma);
    largest = std::max(largest.value_or(0), quarters);
    return true;
  });
  if (!whole || !largest) return std::nullopt;
  // An auxiliary picture (alpha, depth) is decoded beside the colour one: a plane at up to 2 bytes.
  return *largest + (auxiliary ? 8 : 0);
}

std::uint32_t heifDecodeQuarterBytes(Bytes file) {
  const std::optional<std::uint32_t> planes = heifPlaneQuarterBytes(file);
  if (!planes) return 4 * 18;
  return 2 * *planes + 4 * 6;
}

}  // namespace nimbrel::image
