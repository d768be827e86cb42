#include "app/formats/sog.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <string_view>
#include <variant>

#include "app/formats/byte_size_text.h"
#include "app/formats/image_entry_metadata.h"
#include "app/formats/sog_meta.h"
#include "app/formats/zip_entry_head_source.h"
#include "app/platform/image/image_decode.h"
#include "platform/image-decode/decode_budget.h"
#include "app/platform/system/memory_statistics.h"
#include "app/splat/splat_scene_point.h"

namespace nimbrel {

namespace {

constexpr float kSH0 = 0.2820948f;
constexpr std::string_view kMetaName = "meta.json";

SOGError invalid(const std::string& text) { return SOGError::invalidFormat(text); }

struct LocatedMeta {
  SOGMetaRoot meta;
  std::string baseFolder;  // up to and including the last "/" of the metadata entry's name
};

LocatedMeta locateMeta(const SimpleZipArchive& archive) {
  const std::string* chosen = nullptr;
  for (const auto& [name, entry] : archive.entriesByName) {
    if (!std::string_view(name).ends_with(kMetaName)) continue;
    if (name == kMetaName) {
      chosen = &name;
      break;
    }
    if (chosen == nullptr || name < *chosen) chosen = &name;
  }
  if (chosen == nullptr) throw invalid("meta.json not found");
  const auto slash = chosen->rfind('/');
  std::string base = slash == std::string::npos ? "" : chosen->substr(0, slash + 1);
  const std::vector<std::uint8_t> json = archive.readEntry(*chosen, kSOGMetaMaxBytes);
  std::optional<SOGMetaRoot> meta = parseSOGMeta(json);
  if (!meta) throw invalid("failed to parse meta.json");
  return {std::move(*meta), std::move(base)};
}

std::int64_t declaredCount(const SOGMetaRoot& meta) {
  if (const auto* v2 = std::get_if<SOGMetaV2>(&meta)) return v2->count;
  const auto& v1 = std::get<SOGMetaV1>(meta);
  if (v1.means.shape.empty()) throw invalid("v1 means.shape missing");
  return v1.means.shape[0];
}

// The most bytes an image entry of `pixels` pixels may inflate to: its pixels at 16-bit RGBA with
// an eighth more, the widest a lossless coder stores them (a PNG stored without compression, its
// filter bytes and block headers; a lossless WebP's literal codes are at most 60 bits a pixel),
// and room for its chunks and tags.
std::uint64_t imageEntryBytes(std::uint64_t pixels) {
  constexpr std::uint64_t kBytesPerPixel = 9;
  constexpr std::uint64_t kContainerBytes = std::uint64_t{1} << 20;
  return pixels * kBytesPerPixel + kContainerBytes;
}

// The entry a meta file list names at `position`: under the metadata's folder, else bare.
std::string listedEntry(const SimpleZipArchive& archive, const std::string& base,
                        const std::vector<std::string>& files, std::size_t position) {
  if (position >= files.size() || files[position].empty()) {
    throw invalid("meta file list has empty entry");
  }
  const std::string& name = files[position];
  if (archive.entriesByName.contains(base + name)) return base + name;
  if (archive.entriesByName.contains(name)) return name;
  throw invalid("missing file " + name + " in SOG zip");
}

// The decoder's refusal of the image in `entry` (none for bytes of no entry), with its reason.
SOGError undecodable(const std::string& entry, const image::ImageDecodeError& e) {
  const std::string image = entry.empty() ? "image" : "image '" + entry + "'";
  // The header reader's own reason says what is wrong with the entry's bytes.
  if (!e.reason.empty()) return invalid(image + " cannot be read: " + e.reason);
  if (e.kind() != image::ImageDecodeError::Kind::tooLarge) return invalid(image + " cannot be decoded: " + e.what());
  // Over the caller's pixel count rather than the decoder's byte budget.
  if (e.limitBytes == 0) return invalid(image + " larger than the scene needs: " + e.what());
  return invalid(image + " too large to decode: " + e.what());
}

// A listed image entry, weighed from its head before any of it is inflated whole.
struct ListedImage {
  std::string entry;
  std::uint64_t entryBytes = 0;   // what it inflates to, as the directory declares (checked when read)
  std::uint64_t decodeBytes = 0;  // what its decode holds beside those bytes, as the decoder counts it

  std::uint64_t peakBytes() const { return entryBytes + decodeBytes; }
};

// The listed image at `position`, refused before it is inflated whole when its header cannot be
// read where the header reader's walk finds it in the entry (a stored entry read there alone, past a
// colour profile of any size; a compressed one inflated as far as the walk goes, at most
// headread::kMostHeadReadBytes: a lossless WebP's first chunk is its whole bitstream), declares more than `maxPixels` or (a per-splat image, n >= 0)
// fewer than n pixels (`tooSmall`), or when the entry holds more than its pixels are stored in or
// than the decoder's budget leaves beside the decode: the decode holds the entry's bytes too.
ListedImage weighListed(const SimpleZipArchive& archive, const std::string& base,
                        const std::vector<std::string>& files, std::size_t position, std::uint64_t maxPixels,
                        std::int64_t n, const char* tooSmall) {
  ListedImage listed;
  listed.entry = listedEntry(archive, base, files, position);
  listed.entryBytes = static_cast<std::uint64_t>(archive.entriesByName.at(listed.entry).uncompressedSize);
  ZipEntryHeadSource entry(archive, listed.entry, kSOGImageInflateStep);
  std::exception_ptr error;
  // The whole entry is at hand, so the walk answers as the decode would, never asking for more.
  const headread::HeadAnswer<image::HeadWeight> answer = image::weighImageHead(entry, {maxPixels}, &error);
  if (answer.kind != headread::HeadAnswer<image::HeadWeight>::Kind::value) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const image::ImageDecodeError& e) {
      throw undecodable(listed.entry, e);
    }
    throw invalid("image '" + listed.entry + "' cannot be read: " + answer.reason);
  }
  const image::HeadWeight& weight = answer.value;
  listed.decodeBytes = weight.decodeBytes;
  const image::ImageSize size = weight.size;
  const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
  if (n >= 0 && pixels < static_cast<std::uint64_t>(n)) {
    throw invalid(std::string(tooSmall) + ": its " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                  " pixels are fewer than the " + std::to_string(n) + " splats the file declares");
  }
  const std::string held = "zip entry '" + listed.entry + "' holds " + byteSizeText(listed.entryBytes);
  const std::string picture = std::to_string(size.width) + " x " + std::to_string(size.height) + " image";
  if (listed.entryBytes > imageEntryBytes(pixels)) {
    // Past what the pixels are stored in: the metadata before them (a colour profile, EXIF) is
    // counted as what it is, as far as the header read may go.
    const headread::HeadAnswer<std::uint64_t> walked = answerImageMetadata(entry);
    const std::uint64_t metadata = walked.kind == headread::HeadAnswer<std::uint64_t>::Kind::value ? walked.value : 0;
    const std::uint64_t bound = imageEntryBytes(pixels) + metadata;
    if (listed.entryBytes > bound) {
      throw invalid(held + ", more than a " + picture + (metadata > 0 ? " and its " + byteSizeText(metadata) +
                    " of metadata are" : " is") + " stored in (at most " + byteSizeText(bound) + ")");
    }
  }
  const std::uint64_t budget = image::DecodeLimits{}.maximumBytes;
  if (listed.entryBytes > budget || listed.decodeBytes > budget - listed.entryBytes) {
    throw invalid(held + " and its " + picture + " takes " + byteSizeText(listed.decodeBytes) +
                  " to decode: more together than the " + byteSizeText(budget) + " an image is decoded in");
  }
  return listed;
}

// The listed image decoded whole, from its entry inflated this once, with the entry's bytes and its
// decode reserved from the process's budget before it is inflated: decodes waiting for the budget
// hold no inflated entry outside it.
image::Image decodeListed(const SimpleZipArchive& archive, const ListedImage& listed, std::uint64_t maxPixels) {
  imagedecode::DecodeBudget::Reserved reserved = imagedecode::processDecodeBudget().reserve(listed.peakBytes());
  if (reserved.refusal != imagedecode::DecodeBudget::Refusal::none) {
    throw invalid("zip entry '" + listed.entry + "' takes " + byteSizeText(listed.peakBytes()) +
                  " to decode, more than the decoder's budget");
  }
  const std::vector<std::uint8_t> bytes = archive.readEntry(listed.entry, listed.entryBytes);
  try {
    return image::decodeImageStraight(bytes, std::move(reserved.reservation), {maxPixels});
  } catch (const image::ImageDecodeError& e) {
    throw undecodable(listed.entry, e);
  }
}

// A PNG of a few hundred kilobytes can announce gigabytes of pixels: each image is sized from
// its header against what the declared splats can use before any pixel is decoded.
std::uint64_t pixelsForSplats(std::int64_t declared) {
  const auto wanted = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(declared, 0)) +
                      kSOGPixelSlack;
  return std::min(wanted, kSOGPixelBudget);
}

// The images the decode reads, weighed from their heads in the decoder's order. Each per-splat
// image must have a pixel for every splat the file declares, and the five of them be stored in
// enough bytes for it (kSOGMaxSplatsPerStoredByte), whatever number of them a reader asks for: a
// file claiming more splats than its images hold gets that one reason from every reader, before
// any weighs its memory for the claim.
struct WeighedImages {
  ListedImage meansLow, meansHigh, scales, quats, sh0;
  std::optional<ListedImage> centroids, labels;
};

WeighedImages weighImages(const SimpleZipArchive& archive, const LocatedMeta& located) {
  const SOGMetaRoot& meta = located.meta;
  const std::string& base = located.baseFolder;
  const auto* v2 = std::get_if<SOGMetaV2>(&meta);
  const auto* v1 = std::get_if<SOGMetaV1>(&meta);
  const std::int64_t declared = declaredCount(meta);
  const std::uint64_t maxPixels = pixelsForSplats(declared);
  const auto& meansFiles = v2 ? v2->means.files : v1->means.files;
  const auto& scalesFiles = v2 ? v2->scales.files : v1->scales.files;
  const auto& quatsFiles = v2 ? v2->quats.files : v1->quats.files;
  const auto& sh0Files = v2 ? v2->sh0.files : v1->sh0.files;
  WeighedImages w{
      weighListed(archive, base, meansFiles, 0, maxPixels, declared, "means image too small"),
      weighListed(archive, base, meansFiles, 1, maxPixels, declared, "means image too small"),
      weighListed(archive, base, scalesFiles, 0, maxPixels, declared, "scales image too small"),
      weighListed(archive, base, quatsFiles, 0, maxPixels, declared, "quats image too small"),
      weighListed(archive, base, sh0Files, 0, maxPixels, declared, "sh0 image too small"),
      std::nullopt,
      std::nullopt,
  };
  const bool hasPalette = v2 ? v2->shN.has_value() : v1->shN.has_value();
  if (hasPalette) {
    const std::vector<std::string>& paletteFiles = v2 ? v2->shN->files : v1->shN->files;
    w.centroids = weighListed(archive, base, paletteFiles, 0, kSOGPalettePixelBudget, -1, "");
    w.labels = weighListed(archive, base, paletteFiles, 1, maxPixels, declared, "shN labels image too small");
  }
  // The splats the file declares against the bytes their images are stored in: a few hundred
  // bytes of solid images can hold tens of millions of copies of one splat, which a machine with
  // memory to spare would otherwise decode. The declared count, not the splats asked for: each
  // image is decoded whole whatever the cap, and a file is the same bomb under any cap. The
  // sizes the directory declares are what reading them gives (checked as each is read).
  const std::uint64_t stored =
      w.meansLow.entryBytes + w.meansHigh.entryBytes + w.scales.entryBytes + w.quats.entryBytes + w.sh0.entryBytes;
  if (stored * kSOGMaxSplatsPerStoredByte < static_cast<std::uint64_t>(declared)) {
    throw invalid("images of " + byteSizeText(stored) + " cannot hold the " + std::to_string(declared) +
                  " splats the file declares");
  }
  return w;
}

// True when the image's RGBA samples cover n pixels (4n bytes).
bool holds(const image::Image& img, std::int64_t n) {
  return img.pixels.size() / 4 >= static_cast<std::uint64_t>(n);
}

// A byte-indexed table over a codebook: a byte past the codebook's end takes its last entry.
template <typename F>
std::array<float, 256> codebookTable(const std::vector<float>& codebook, F transform) {
  std::array<float, 256> table{};
  if (codebook.empty()) return table;
  for (std::size_t j = 0; j < 256; ++j) table[j] = transform(codebook[std::min(j, codebook.size() - 1)]);
  return table;
}

float signedLogInverse(float v) { return v >= 0.0f ? std::exp(v) - 1.0f : -(std::exp(-v) - 1.0f); }

int shDegreeOf(const SOGMetaRoot& meta) {
  if (const auto* v2 = std::get_if<SOGMetaV2>(&meta)) {
    return v2->shN ? std::min<int>(v2->shN->bands, 3) : 0;
  }
  const auto& v1 = std::get<SOGMetaV1>(meta);
  if (!v1.shN || v1.shN->shape.size() < 2) return 0;
  const std::int64_t k = v1.shN->shape[1];
  return k <= 8 ? 0 : k <= 23 ? 1 : k <= 44 ? 2 : 3;
}

}  // namespace

std::array<float, 256> sogScaleTable(float min, float max) {
  std::array<float, 256> table;
  for (int i = 0; i < 256; ++i) table[i] = std::exp(min + (max - min) * static_cast<float>(i) / 255.0f);
  return table;
}

image::Image decodeImageRGBA(std::span<const std::uint8_t> fileBytes, std::uint64_t maxPixels) {
  try {
    return image::decodeImageStraight(fileBytes, {maxPixels});
  } catch (const image::ImageDecodeError& e) {
    throw undecodable("", e);
  }
}

// The straight decode already yields the stored samples exactly (no colour management, no
// premultiplication), which is what the exact decode is for.
image::Image decodeImageRawRGBA(std::span<const std::uint8_t> fileBytes, std::uint64_t maxPixels) {
  return decodeImageRGBA(fileBytes, maxPixels);
}

std::int64_t loadSOGMeta(std::span<const std::uint8_t> archiveBytes) {
  return loadSOGMeta(SimpleZipArchive(archiveBytes));
}

std::int64_t loadSOGMeta(const SimpleZipArchive& archive) {
  const LocatedMeta located = locateMeta(archive);
  const std::int64_t declared = declaredCount(located.meta);
  // A count of none is the decode's "no points".
  if (declared >= 1) weighImages(archive, located);
  return declared;
}

int loadSOGSHDegree(std::span<const std::uint8_t> archiveBytes) {
  return loadSOGSHDegree(SimpleZipArchive(archiveBytes));
}

int loadSOGSHDegree(const SimpleZipArchive& archive) { return shDegreeOf(locateMeta(archive).meta); }

SOGDecoded decodeSOG(std::span<const std::uint8_t> archiveBytes, std::int64_t maxCount) {
  return decodeSOG(SimpleZipArchive(archiveBytes), maxCount, systemMemoryBudgetBytes());
}

SOGDecoded decodeSOG(std::span<const std::uint8_t> archiveBytes, std::int64_t maxCount,
                     std::uint64_t memoryBudgetBytes) {
  return decodeSOG(SimpleZipArchive(archiveBytes), maxCount, memoryBudgetBytes);
}

SOGDecoded decodeSOG(const SimpleZipArchive& archive, std::int64_t maxCount) {
  return decodeSOG(archive, maxCount, systemMemoryBudgetBytes());
}

SOGDecoded decodeSOG(const SimpleZipArchive& archive, std::int64_t maxCount, std::uint64_t memoryBudgetBytes) {
  const LocatedMeta located = locateMeta(archive);
  const SOGMetaRoot& meta = located.meta;
  const auto* v2 = std::get_if<SOGMetaV2>(&meta);
  const auto* v1 = std::get_if<SOGMetaV1>(&meta);

  // Each image is weighed from its head before any is inflated whole, in the decoder's order and
  // before anything else is asked of the file, as loadSOGMeta weighs them: a claim beyond the
  // images gets that one reason whether or not the count was asked first.
  std::optional<WeighedImages> weighedFirst;
  if (declaredCount(meta) >= 1) weighedFirst = weighImages(archive, located);
  const std::int64_t n = std::min(declaredCount(meta), maxCount);
  if (n < 1) throw invalid("no points");
  if (v1 && v1->quats.encoding && *v1->quats.encoding != "quaternion_packed") {
    throw SOGError::unsupported("v1 quaternion encoding " + *v1->quats.encoding);
  }
  const int degree = shDegreeOf(meta);

  const std::uint64_t maxPixels = pixelsForSplats(declaredCount(meta));
  const auto& meansMins = v2 ? v2->means.mins : v1->means.mins;
  const auto& meansMaxs = v2 ? v2->means.maxs : v1->means.maxs;
  const bool hasPalette = v2 ? v2->shN.has_value() : v1->shN.has_value();

  if (meansMins.size() < 3 || meansMaxs.size() < 3) {
    throw invalid("means mins/maxs must have 3 values");
  }
  if (v1 && (v1->scales.mins.size() < 3 || v1->scales.maxs.size() < 3)) {
    throw invalid("scales mins/maxs must have 3 values");
  }
  if (v2 && v2->scales.codebook.empty()) throw invalid("scales codebook is empty");
  if (v1 && (v1->sh0.mins.size() < 4 || v1->sh0.maxs.size() < 4)) {
    throw invalid("sh0 mins/maxs must have 4 values");
  }
  if (v2 && v2->sh0.codebook.empty()) throw invalid("sh0 codebook is empty");

  const WeighedImages& weighed = *weighedFirst;
  const ListedImage& meansLow = weighed.meansLow;
  const ListedImage& meansHigh = weighed.meansHigh;
  const ListedImage& scalesImage = weighed.scales;
  const ListedImage& quatsImage = weighed.quats;
  const ListedImage& sh0Image = weighed.sh0;
  const std::optional<ListedImage>& centroidsImage = weighed.centroids;
  const std::optional<ListedImage>& labelsImage = weighed.labels;

  // One budget for the output arrays and the images: the images are decoded one at a time into
  // the arrays (the palette's two together), each holding its entry's bytes and its decode, so
  // the peak is the arrays plus the largest of those. Checked before either is made.
  const auto count = static_cast<std::size_t>(n);
  {
    std::uint64_t floatsPerSplat = 3 + 3 + 4 + 3 + 1;
    if (degree >= 1) floatsPerSplat += 9;
    if (degree >= 2) floatsPerSplat += 15;
    if (degree >= 3) floatsPerSplat += 21;
    std::uint64_t peak = std::max({meansLow.peakBytes(), meansHigh.peakBytes(), scalesImage.peakBytes(),
                                   quatsImage.peakBytes(), sh0Image.peakBytes()});
    if (hasPalette) peak = std::max(peak, centroidsImage->peakBytes() + labelsImage->peakBytes());
    const std::uint64_t needed = static_cast<std::uint64_t>(n) * floatsPerSplat * 4 + peak;
    if (needed > memoryBudgetBytes) {
      throw invalid("not enough memory for " + std::to_string(n) + " splats: " + byteSizeText(needed) +
                    " needed, " + byteSizeText(memoryBudgetBytes) + " available");
    }
  }

  SOGDecoded out;
  out.count = n;
  out.shDegree = degree;
  out.centers.resize(count * 3);
  out.scales.resize(count * 3);
  out.quats.resize(count * 4);
  out.rgbs.resize(count * 3);
  out.alphas.resize(count);
  if (degree >= 1) out.sh1.emplace(count * 9, 0.0f);
  if (degree >= 2) out.sh2.emplace(count * 15, 0.0f);
  if (degree >= 3) out.sh3.emplace(count * 21, 0.0f);

  // Means: 16-bit values over a per-axis range of log(1 + |x|) with the sign kept. The low
  // bytes wait in the centres while the high bytes' image is decoded.
  {
    const image::Image low = decodeListed(archive, meansLow, maxPixels);
    if (!holds(low, n)) throw invalid("means image too small");
    for (std::size_t i = 0; i < count; ++i) {
      for (int a = 0; a < 3; ++a) out.centers[3 * i + a] = static_cast<float>(low.pixels[4 * i + a]);
    }
  }
  {
    const image::Image high = decodeListed(archive, meansHigh, maxPixels);
    if (!holds(high, n)) throw invalid("means image too small");
    for (std::size_t i = 0; i < count; ++i) {
      for (int a = 0; a < 3; ++a) {
        const float q = static_cast<float>(high.pixels[4 * i + a] * 256) + out.centers[3 * i + a];
        const float v = meansMins[a] + (meansMaxs[a] - meansMins[a]) * q / 65535.0f;
        out.centers[3 * i + a] = signedLogInverse(v);
      }
    }
  }

  // Scales.
  {
    std::array<std::array<float, 256>, 3> tables;
    if (v1) {
      for (int a = 0; a < 3; ++a) tables[a] = sogScaleTable(v1->scales.mins[a], v1->scales.maxs[a]);
    } else {
      tables[0] = codebookTable(v2->scales.codebook, [](float c) { return std::exp(c); });
      tables[1] = tables[2] = tables[0];
    }
    const image::Image image = decodeListed(archive, scalesImage, maxPixels);
    if (!holds(image, n)) throw invalid("scales image too small");
    const auto& px = image.pixels;
    for (std::size_t i = 0; i < count; ++i) {
      for (int a = 0; a < 3; ++a) out.scales[3 * i + a] = tables[a][px[4 * i + a]];
    }
  }

  // Rotations: the three smallest components, and the largest's place in the alpha byte.
  {
    std::array<float, 256> t;
    for (int j = 0; j < 256; ++j) t[j] = (static_cast<float>(j) / 255.0f - 0.5f) * 1.4142135f;
    const image::Image image = decodeListed(archive, quatsImage, maxPixels);
    if (!holds(image, n)) throw invalid("quats image too small");
    const auto& px = image.pixels;
    for (std::size_t i = 0; i < count; ++i) {
      const float a = t[px[4 * i]], b = t[px[4 * i + 1]], c = t[px[4 * i + 2]];
      const float d = std::sqrt(std::max(0.0f, 1.0f - a * a - b * b - c * c));
      // Modes below 252 do not occur in valid files; they are read as mode 0 (largest is w).
      const int mode = px[4 * i + 3] >= 252 ? px[4 * i + 3] - 252 : 0;
      std::array<float, 4> q;  // x, y, z, w
      switch (mode) {
        case 0: q = {a, b, c, d}; break;
        case 1: q = {d, b, c, a}; break;
        case 2: q = {b, d, c, a}; break;
        default: q = {b, c, d, a}; break;
      }
      const float length = std::max(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1e-12f);
      for (float& v : q) v /= length;
      if (q[3] < 0.0f) {
        for (float& v : q) v = -v;
      }
      std::copy(q.begin(), q.end(), out.quats.begin() + 4 * i);
    }
  }

  // Colour and opacity.
  {
    std::array<std::array<float, 256>, 3> colour;
    std::array<float, 256> opacity;
    if (v1) {
      const auto& mins = v1->sh0.mins;
      const auto& maxs = v1->sh0.maxs;
      for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 256; ++j) {
          colour[k][j] = (mins[k] + (maxs[k] - mins[k]) * static_cast<float>(j) / 255.0f) * kSH0 + 0.5f;
        }
      }
      for (int j = 0; j < 256; ++j) {
        const float v = mins[3] + (maxs[3] - mins[3]) * static_cast<float>(j) / 255.0f;
        opacity[j] = splat::SplatScenePoint::Opacity::logitFloat(v).linearFloatValue();
      }
    } else {
      colour[0] = codebookTable(v2->sh0.codebook, [](float c) { return c * kSH0 + 0.5f; });
      colour[1] = colour[2] = colour[0];
      for (int j = 0; j < 256; ++j) {
        opacity[j] = splat::SplatScenePoint::Opacity::linearUInt8(static_cast<std::uint8_t>(j)).linearFloatValue();
      }
    }
    const image::Image image = decodeListed(archive, sh0Image, maxPixels);
    if (!holds(image, n)) throw invalid("sh0 image too small");
    const auto& px = image.pixels;
    for (std::size_t i = 0; i < count; ++i) {
      for (int k = 0; k < 3; ++k) out.rgbs[3 * i + k] = colour[k][px[4 * i + k]];
      out.alphas[i] = opacity[px[4 * i + 3]];
    }
  }

  // The SH palette: each splat's label names a palette entry, a run of K centroid pixels.
  if (hasPalette) {
    const image::Image centroidsPicture = decodeListed(archive, *centroidsImage, kSOGPalettePixelBudget);
    const image::Image labelsPicture = decodeListed(archive, *labelsImage, maxPixels);
    if (!holds(labelsPicture, n)) throw invalid("shN labels image too small");
    std::array<float, 256> values;
    if (v2) {
      // An empty palette codebook carries no coefficients: every value reads as 0.
      values = codebookTable(v2->shN->codebook, [](float c) { return c; });
    } else {
      for (int j = 0; j < 256; ++j) {
        values[j] = v1->shN->mins + (v1->shN->maxs - v1->shN->mins) * static_cast<float>(j) / 255.0f;
      }
    }
    const std::uint64_t width = static_cast<std::uint64_t>(centroidsPicture.width);
    std::uint64_t k = degree <= 1 ? 3 : degree == 2 ? 8 : 15;
    if (width < 64 * k) {
      if (width >= 512) {
        k = 8;
      } else if (width >= 192) {
        k = 3;
      }
    }
    const auto& labels = labelsPicture.pixels;
    const auto& centroids = centroidsPicture.pixels;
    struct Band {
      std::vector<float>* array;
      int coefficients;
      std::uint64_t firstPixel;
    };
    const Band bands[3] = {{out.sh1 ? &*out.sh1 : nullptr, 3, 0},
                           {out.sh2 ? &*out.sh2 : nullptr, 5, 3},
                           {out.sh3 ? &*out.sh3 : nullptr, 7, 8}};
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t label = labels[4 * i] + 256u * labels[4 * i + 1];
      const std::uint64_t p0 = (label / 64) * width + (label % 64) * k;
      for (const Band& band : bands) {
        if (band.array == nullptr) continue;
        float* splat = band.array->data() + i * 3 * band.coefficients;
        for (int j = 0; j < band.coefficients; ++j) {
          const std::uint64_t sample = 4 * (p0 + band.firstPixel + j);
          for (int channel = 0; channel < 3; ++channel) {
            if (sample + channel >= centroids.size()) continue;
            splat[j * 3 + channel] = values[centroids[sample + channel]];
          }
        }
      }
    }
  }
  return out;
}

}  // namespace nimbrel
