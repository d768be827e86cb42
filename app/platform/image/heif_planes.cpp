#include "app/platform/image/heif_planes.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::image {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Answer = headread::HeadAnswer<HeifBoxes>;

std::uint64_t be16(Bytes b, std::size_t i) { return std::uint64_t{b[i]} << 8 | b[i + 1]; }
std::uint64_t be32(Bytes b, std::size_t i) {
  return std::uint64_t{b[i]} << 24 | std::uint64_t{b[i + 1]} << 16 | std::uint64_t{b[i + 2]} << 8 | b[i + 3];
}

// One box: its type and its payload, within the bytes it was found in.
struct Box {
  std::string_view type;
  Bytes payload;
};

// The boxes of `b` one after another; false when one's size runs past the end before the visit
// said it was done.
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

// The planes of the configurations listed in 'ipco', the largest of them; `deepest` the most bits a
// sample they list.
std::optional<std::uint32_t> planesListed(Bytes listed, std::uint32_t& deepest) {
  std::optional<std::uint32_t> largest;
  bool auxiliary = false;
  const bool whole = eachBox(listed, [&](const Box& box) {
    auxiliary = auxiliary || box.type == "auxC";
    // The chroma format and the depths follow the profile, level and segmentation fields.
    if (box.type != "hvcC" || box.payload.size() < 19) return true;
    constexpr std::uint32_t kChromaQuarters[] = {0, 1, 2, 4};  // grey, 4:2:0, 4:2:2, 4:4:4
    const std::uint32_t chroma = kChromaQuarters[box.payload[16] & 3];
    const std::uint32_t bits = 8 + std::max(box.payload[17] & 7, box.payload[18] & 7);
    const std::uint32_t sampleBytes = bits > 8 ? 2 : 1;
    const std::uint32_t quarters = sampleBytes * (4 + 2 * chroma);
    largest = std::max(largest.value_or(0), quarters);
    deepest = std::max(deepest, bits);
    return true;
  });
  if (!whole || !largest) return std::nullopt;
  // An auxiliary picture (alpha, depth) is decoded beside the colour one: a plane at up to 2 bytes.
  return *largest + (auxiliary ? 8 : 0);
}

// The 1-based indexes into 'ipco' of the properties 'ipma' associates with `item`.
std::vector<std::uint32_t> propertiesOf(Bytes associations, std::uint64_t item) {
  std::vector<std::uint32_t> indexes;
  if (associations.size() < 8) return indexes;
  const std::uint8_t version = associations[0];
  const bool wide = (associations[3] & 1) != 0;
  const std::uint64_t entries = be32(associations, 4);
  std::size_t at = 8;
  for (std::uint64_t entry = 0; entry < entries; ++entry) {
    const std::size_t idBytes = version < 1 ? 2 : 4;
    if (at + idBytes + 1 > associations.size()) break;
    const std::uint64_t id = version < 1 ? be16(associations, at) : be32(associations, at);
    const std::size_t count = associations[at + idBytes];
    at += idBytes + 1;
    const std::size_t each = wide ? 2 : 1;
    if (at + count * each > associations.size()) break;
    for (std::size_t i = 0; i < count; ++i, at += each) {
      if (id != item) continue;
      indexes.push_back(wide ? static_cast<std::uint32_t>(be16(associations, at) & 0x7FFF)
                             : static_cast<std::uint32_t>(associations[at] & 0x7F));
    }
  }
  return indexes;
}

// What the meta box's payload says of the primary picture.
Answer fromMeta(Bytes meta) {
  // 'meta' is a full box: a version and flags before its children.
  if (meta.size() < 4) return Answer::refusal("its meta box is cut short");
  const Bytes children = meta.subspan(4);
  const std::optional<Bytes> primary = child(children, "pitm");
  if (!primary || primary->size() < 6 || ((*primary)[0] != 0 && primary->size() < 8)) {
    return Answer::refusal("it names no primary picture");
  }
  const std::uint64_t item = (*primary)[0] == 0 ? be16(*primary, 4) : be32(*primary, 4);
  const std::optional<Bytes> properties = child(children, "iprp");
  if (!properties) return Answer::refusal("it lists no item properties");
  const std::optional<Bytes> listed = child(*properties, "ipco");
  if (!listed) return Answer::refusal("it lists no item properties");
  HeifBoxes boxes;
  boxes.planeQuarterBytes = planesListed(*listed, boxes.bitsPerSample);
  std::vector<Box> all;
  eachBox(*listed, [&](const Box& box) {
    all.push_back(box);
    return true;
  });
  std::vector<std::uint32_t> indexes;
  eachBox(*properties, [&](const Box& box) {
    if (box.type != "ipma") return true;
    const std::vector<std::uint32_t> more = propertiesOf(box.payload, item);
    indexes.insert(indexes.end(), more.begin(), more.end());
    return true;
  });
  for (const std::uint32_t index : indexes) {
    if (index == 0 || index > all.size()) continue;
    const Box& property = all[index - 1];
    // 'ispe' is a full box: version and flags, then the width and height.
    if (property.type != "ispe" || property.payload.size() < 12) continue;
    boxes.width = static_cast<std::uint32_t>(be32(property.payload, 4));
    boxes.height = static_cast<std::uint32_t>(be32(property.payload, 8));
    break;
  }
  return Answer::found(boxes);
}

}  // namespace

Answer readHeifBoxes(headread::HeadSource& file) {
  const std::uint64_t size = file.fileBytes();
  std::uint64_t readBytes = 0;
  // Reads [offset, offset + count): whole, or the answer that it cannot be.
  const auto readAt = [&](std::uint64_t offset, std::span<char> into) -> std::optional<Answer> {
    if (offset + into.size() > file.heldBytes()) return Answer::needs(offset + into.size());
    readBytes += into.size();
    if (file.read(offset, into) != into.size()) return Answer::refusal("it was cut short");
    return std::nullopt;
  };
  for (std::uint64_t at = 0; at + 8 <= size;) {
    if (readBytes >= headread::kMostHeadReadBytes) break;
    std::array<char, 16> header{};
    const auto headerBytes = static_cast<std::size_t>(std::min<std::uint64_t>(header.size(), size - at));
    if (std::optional<Answer> failed = readAt(at, std::span(header.data(), headerBytes))) return *failed;
    const Bytes b(reinterpret_cast<const std::uint8_t*>(header.data()), headerBytes);
    std::uint64_t boxBytes = be32(b, 0);
    std::uint64_t headBytes = 8;
    if (boxBytes == 1) {
      if (headerBytes < 16) return Answer::refusal("a box runs past its end");
      boxBytes = be32(b, 8) << 32 | be32(b, 12);
      headBytes = 16;
    } else if (boxBytes == 0) {
      boxBytes = size - at;
    }
    if (boxBytes < headBytes || boxBytes > size - at) return Answer::refusal("a box runs past its end");
    if (std::string_view(header.data() + 4, 4) == "meta") {
      if (boxBytes > headread::kMostHeadReadBytes - readBytes) break;
      std::string meta(static_cast<std::size_t>(boxBytes - headBytes), '\0');
      if (std::optional<Answer> failed = readAt(at + headBytes, meta)) return *failed;
      return fromMeta(Bytes(reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size()));
    }
    at += boxBytes;
  }
  return Answer::refusal("no meta box was found");
}

std::optional<std::uint32_t> heifPlaneQuarterBytes(Bytes file) {
  headread::MemoryHeadSource source(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  const Answer answer = readHeifBoxes(source);
  if (answer.kind != Answer::Kind::value) return std::nullopt;
  return answer.value.planeQuarterBytes;
}

std::optional<std::string> heifCutShortReason(Bytes file) {
  for (std::size_t at = 0; at + 8 <= file.size();) {
    std::uint64_t size = be32(file, at);
    std::size_t header = 8;
    if (size == 1 && at + 16 <= file.size()) {
      size = be32(file, at + 8) << 32 | be32(file, at + 12);
      header = 16;
    } else if (size == 0) {
      size = file.size() - at;
    }
    if (size < header) return std::nullopt;  // broken, not cut short
    if (size > file.size() - at) {
      const std::string_view type(reinterpret_cast<const char*>(file.data() + at + 4), 4);
      // A type is four printable characters ('mdat'); other bytes are not put in a message.
      const bool printable = std::all_of(type.begin(), type.end(), [](char c) { return c >= ' ' && c <= '~'; });
      return printable ? "it is cut short: its '" + std::string(type) + "' box runs past the end of the file"
                       : "it is cut short: a box runs past the end of the file";
    }
    at += static_cast<std::size_t>(size);
  }
  return std::nullopt;
}

std::uint32_t heifDecodeQuarterBytes(std::optional<std::uint32_t> planeQuarterBytes) {
  if (!planeQuarterBytes) return 4 * 18;
  return 2 * *planeQuarterBytes + 4 * 6;
}

std::uint32_t heifDecodeQuarterBytes(Bytes file) { return heifDecodeQuarterBytes(heifPlaneQuarterBytes(file)); }

}  // namespace nimbrel::image
