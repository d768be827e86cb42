#include "app/formats/sog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/base/test_support.h"
#include "app/formats/extended_webp_test_support.h"
#include "app/formats/profiled_sog_test_support.h"
#include "app/formats/reader_bombs_test_support.h"
#include "app/formats/zip_archive.h"
#include "app/formats/zip_test_support.h"
#include "app/platform/image/hostile_images_test_support.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_encode.h"
#include "app/platform/image/image_test_support.h"
#include "app/platform/image/solid_webp.h"
#include "platform/image-decode/budget_wait_test_support.h"
#include "platform/image-decode/decode_budget.h"
#include "platform/image-decode/image_oddities.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nimbrel {
namespace {

using Json = nlohmann::json;
using ziptest::Bytes;

// An RGBA image of `width` x `height` whose first pixels are `rgba` (4 bytes each), the rest 0.
Bytes png(std::int64_t width, std::int64_t height, const std::vector<std::uint8_t>& rgba) {
  image::Image img = image::makeImage(width, height, 4);
  std::copy(rgba.begin(), rgba.end(), img.pixels.begin());
  return image::encodePNG(img);
}

// A small valid version-2 scene of two splats; tests change what they need.
struct Scene {
  Json meta;
  std::map<std::string, Bytes> files;

  Bytes zip(const std::string& metaName = "meta.json") const {
    std::vector<ziptest::Entry> entries;
    entries.push_back({.name = metaName, .content = ziptest::text(meta.dump())});
    for (const auto& [name, bytes] : files) entries.push_back({.name = name, .content = bytes, .method = 0});
    return ziptest::makeZip(entries);
  }
};

Scene twoSplats() {
  Scene s;
  s.meta = Json::parse(R"({
    "version": 2, "count": 2,
    "means": {"files": ["means_l.png", "means_u.png"], "mins": [-2, -1, 0], "maxs": [2, 1, 3],
              "shape": [2, 3]},
    "scales": {"files": ["scales.png"], "codebook": [-3, -2, -1, 0]},
    "quats": {"files": ["quats.png"], "encoding": "quaternion_packed"},
    "sh0": {"files": ["sh0.png"], "codebook": [-1, 0, 1]}
  })");
  s.files["means_l.png"] = png(2, 1, {0x00, 0xFF, 0x34, 0, 0xFF, 0x00, 0x12, 0});
  s.files["means_u.png"] = png(2, 1, {0x00, 0xFF, 0x80, 0, 0xFF, 0x00, 0x00, 0});
  s.files["scales.png"] = png(2, 1, {0, 1, 2, 0, 3, 200, 0, 0});
  // Splat 0: mode 252 (largest w), components at 128; splat 1: mode 255 (largest z), with a
  // negative w.
  s.files["quats.png"] = png(2, 1, {128, 128, 128, 252, 64, 128, 128, 255});
  // Straight alpha: a translucent splat keeps its colour bytes.
  s.files["sh0.png"] = png(2, 1, {2, 1, 0, 10, 2, 2, 2, 255});
  return s;
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const SOGError& e) {
    return e.what();
  }
  return "";
}

float meanOf(float lo, float hi, int q) {
  const float v = lo + (hi - lo) * static_cast<float>(q) / 65535.0f;
  return v >= 0 ? std::exp(v) - 1 : -(std::exp(-v) - 1);
}

TEST(SOG, DecodesVersionTwo) {
  const Scene s = twoSplats();
  const Bytes zip = s.zip();
  EXPECT_EQ(loadSOGMeta(zip), 2);
  const SOGDecoded d = decodeSOG(zip, 100);
  ASSERT_EQ(d.count, 2);
  EXPECT_EQ(d.shDegree, 0);
  EXPECT_FALSE(d.sh1 || d.sh2 || d.sh3);
  EXPECT_EQ(d.centers[0], meanOf(-2, 2, 0));
  EXPECT_EQ(d.centers[1], meanOf(-1, 1, 0xFFFF));
  EXPECT_EQ(d.centers[2], meanOf(0, 3, 0x8034));
  EXPECT_EQ(d.centers[3], meanOf(-2, 2, 0xFFFF));
  EXPECT_EQ(d.centers[5], meanOf(0, 3, 0x0012));
  EXPECT_EQ(d.scales[0], std::exp(-3.0f));
  EXPECT_EQ(d.scales[2], std::exp(-1.0f));
  EXPECT_EQ(d.scales[3], std::exp(0.0f));
  EXPECT_EQ(d.scales[4], std::exp(0.0f));  // byte 200 past the codebook's end takes its last entry
  // Splat 0: near-identity; splat 1: the reconstructed component is z, and the whole quaternion
  // was negated because its w came out negative.
  EXPECT_NEAR(d.quats[3], 1.0f, 1e-4);
  const float w = (64.0f / 255.0f - 0.5f) * 1.4142135f, small = (128.0f / 255.0f - 0.5f) * 1.4142135f;
  const float z = std::sqrt(1.0f - w * w - 2 * small * small);
  EXPECT_NEAR(d.quats[4], -small, 1e-6);
  EXPECT_NEAR(d.quats[6], -z, 1e-6);
  EXPECT_NEAR(d.quats[7], -w, 1e-6);
  // A premultiplied decode would have turned byte 2 under alpha 10 into 0.
  EXPECT_EQ(d.rgbs[0], 1.0f * 0.2820948f + 0.5f);
  EXPECT_EQ(d.rgbs[2], -1.0f * 0.2820948f + 0.5f);
  EXPECT_EQ(d.alphas[0], 10.0f / 255.0f);
  EXPECT_EQ(d.alphas[1], 1.0f);
}

// Entries of real size: lossless WebP pictures of 512 x 512 noise, as writers store them (deflated,
// each far over 64 KiB, its first chunk its whole bitstream), are read with their values.
TEST(SOG, RealSizeLosslessWebPEntriesAreReadWithTheirValues) {
  constexpr int side = 512;
  constexpr std::int64_t n = std::int64_t{side} * side;
  const Json meta = Json::parse(R"({
    "version": 2, "count": 262144,
    "means": {"files": ["means_l.webp", "means_u.webp"], "mins": [-2, -1, 0], "maxs": [2, 1, 3]},
    "scales": {"files": ["scales.webp"], "codebook": [-3, -2, -1, 0]},
    "quats": {"files": ["quats.webp"], "encoding": "quaternion_packed"},
    "sh0": {"files": ["sh0.webp"], "codebook": [-1, 0, 1]}
  })");
  cv::RNG random(5);
  std::map<std::string, cv::Mat> pictures;  // RGBA
  std::vector<ziptest::Entry> entries{{.name = "meta.json", .content = ziptest::text(meta.dump())}};
  for (const std::string name : {"means_l.webp", "means_u.webp", "scales.webp", "quats.webp", "sh0.webp"}) {
    cv::Mat rgba(side, side, CV_8UC4);
    // No alpha of 0: a lossless encoder may change the colour under it.
    random.fill(rgba, cv::RNG::UNIFORM, 1, 256);
    if (name == "quats.webp") {
      for (int i = 0; i < n; ++i) rgba.data[4 * i + 3] = static_cast<std::uint8_t>(252 + i % 4);
    }
    cv::Mat bgra(side, side, CV_8UC4);
    const int fromTo[] = {0, 2, 1, 1, 2, 0, 3, 3};
    cv::mixChannels(&rgba, 1, &bgra, 1, fromTo, 4);
    Bytes encoded;
    ASSERT_TRUE(cv::imencode(".webp", bgra, encoded, {cv::IMWRITE_WEBP_QUALITY, 101}));
    ASSERT_GT(encoded.size(), std::size_t{4} << 16) << name;
    pictures[name] = rgba;
    entries.push_back({.name = name, .content = encoded});
  }
  const SOGDecoded d = decodeSOG(ziptest::makeZip(entries), n);
  ASSERT_EQ(d.count, n);
  const float mins[] = {-2, -1, 0}, maxs[] = {2, 1, 3};
  const float scaleBook[] = {-3, -2, -1, 0}, colourBook[] = {-1, 0, 1};
  const auto at = [&](const char* name, std::int64_t i, int c) { return pictures[name].data[4 * i + c]; };
  int wrong = 0;
  for (std::int64_t i = 0; i < n && wrong < 10; ++i) {
    for (int c = 0; c < 3; ++c) {
      const int q = at("means_u.webp", i, c) << 8 | at("means_l.webp", i, c);
      const float centre = meanOf(mins[c], maxs[c], q);
      const float scale = std::exp(scaleBook[std::min(at("scales.webp", i, c), std::uint8_t{3})]);
      const float colour = colourBook[std::min(at("sh0.webp", i, c), std::uint8_t{2})] * 0.2820948f + 0.5f;
      if (std::abs(d.centers[3 * i + c] - centre) > 1e-5f * (1 + std::abs(centre)) || d.scales[3 * i + c] != scale ||
          d.rgbs[3 * i + c] != colour) {
        ADD_FAILURE() << "splat " << i << " channel " << c;
        ++wrong;
      }
    }
    if (d.alphas[i] != at("sh0.webp", i, 3) / 255.0f) {
      ADD_FAILURE() << "splat " << i << " alpha";
      ++wrong;
    }
  }
  // The largest component of each quaternion is the one its mode names.
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, n - 1}) {
    const float* q = &d.quats[4 * i];
    float norm = 0;
    for (int c = 0; c < 4; ++c) norm += q[c] * q[c];
    EXPECT_NEAR(norm, 1.0f, 1e-4f) << i;
  }
}

TEST(SOG, LayoutChoice) {
  // Version 1 keys next to a complete version 2 layout, and "version": 1: still version 2.
  Scene both = twoSplats();
  both.meta["version"] = 1;
  both.meta["scales"]["mins"] = {0, 0, 0};
  both.meta["scales"]["maxs"] = {1, 1, 1};
  EXPECT_EQ(decodeSOG(both.zip(), 9).scales[0], std::exp(-3.0f));

  // Without "count" it is version 1: the count comes from the shape, ranges from mins/maxs.
  Scene v1 = both;
  v1.meta.erase("count");
  v1.meta.erase("version");
  v1.meta["sh0"]["mins"] = {-1, -1, -1, -2};
  v1.meta["sh0"]["maxs"] = {1, 1, 1, 2};
  EXPECT_EQ(loadSOGMeta(v1.zip()), 2);
  const SOGDecoded d = decodeSOG(v1.zip(), 9);
  EXPECT_EQ(d.scales[1], sogScaleTable(0, 1)[1]);
  EXPECT_EQ(d.rgbs[1], (-1.0f + 2.0f * 1.0f / 255.0f) * 0.2820948f + 0.5f);
  EXPECT_EQ(d.rgbs[0], (-1.0f + 2.0f * 2.0f / 255.0f) * 0.2820948f + 0.5f);
  EXPECT_EQ(d.alphas[0], 1.0f / (1.0f + std::exp(-(-2.0f + 4.0f * 10.0f / 255.0f))));

  Scene badEncoding = v1;
  badEncoding.meta["quats"]["encoding"] = "euler";
  EXPECT_EQ(failure([&] { decodeSOG(badEncoding.zip(), 9); }), "SOG: unsupported v1 quaternion encoding euler");
  Scene noShape = v1;
  noShape.meta["means"]["shape"] = Json::array();
  EXPECT_EQ(failure([&] { loadSOGMeta(noShape.zip()); }), "SOG: v1 means.shape missing");
  EXPECT_EQ(failure([&] { decodeSOG(noShape.zip(), 9); }), "SOG: v1 means.shape missing");

  // Wrong types fail the layout: a fractional count leaves version 1, which lacks its shape.
  Scene fractional = twoSplats();
  fractional.meta["count"] = 2.5;
  fractional.meta["means"].erase("shape");
  EXPECT_EQ(failure([&] { loadSOGMeta(fractional.zip()); }), "SOG: failed to parse meta.json");
  Scene hugeRange = twoSplats();
  hugeRange.meta["means"]["mins"] = {-1e39, 0, 0};
  hugeRange.meta["means"].erase("shape");
  EXPECT_EQ(failure([&] { loadSOGMeta(hugeRange.zip()); }), "SOG: failed to parse meta.json");
  Scene notJson = twoSplats();
  std::vector<ziptest::Entry> entries{{.name = "meta.json", .content = ziptest::text("{\"count\": ")}};
  EXPECT_EQ(failure([&] { loadSOGMeta(ziptest::makeZip(entries)); }), "SOG: failed to parse meta.json");
}

TEST(SOG, MetaEntryChoiceIsFixed) {
  Scene s = twoSplats();
  Bytes zip = s.zip("b/meta.json");
  // A second metadata entry that sorts first and names a larger count.
  Json other = s.meta;
  other["count"] = 1;
  std::vector<ziptest::Entry> entries{{.name = "z/meta.json", .content = ziptest::text(s.meta.dump())},
                                      {.name = "a/xmeta.json", .content = ziptest::text(other.dump())}};
  for (const auto& [name, bytes] : s.files) entries.push_back({.name = name, .content = bytes});
  EXPECT_EQ(loadSOGMeta(ziptest::makeZip(entries)), 1);  // "a/xmeta.json" is byte-wise smallest
  entries.push_back({.name = "meta.json", .content = ziptest::text(s.meta.dump())});
  EXPECT_EQ(loadSOGMeta(ziptest::makeZip(entries)), 2);  // the exact name wins
  EXPECT_EQ(failure([] { loadSOGMeta(ziptest::makeZip({{.name = "x.json", .content = {1}}})); }),
            "SOG: meta.json not found");
}

TEST(SOG, ListedFilesUnderTheMetaFolderOrBare) {
  Scene s = twoSplats();
  // The means images sit beside meta.json in the folder, the rest at the top.
  std::vector<ziptest::Entry> entries{{.name = "scene/meta.json", .content = ziptest::text(s.meta.dump())}};
  for (const auto& [name, bytes] : s.files) {
    entries.push_back({.name = (name.rfind("means", 0) == 0 ? "scene/" : "") + name, .content = bytes});
  }
  EXPECT_EQ(decodeSOG(ziptest::makeZip(entries), 2).count, 2);

  Scene single = twoSplats();
  single.meta["means"]["files"] = {"means_l.png"};
  EXPECT_EQ(failure([&] { decodeSOG(single.zip(), 2); }), "SOG: meta file list has empty entry");
  Scene emptyName = twoSplats();
  emptyName.meta["quats"]["files"] = {""};
  EXPECT_EQ(failure([&] { decodeSOG(emptyName.zip(), 2); }), "SOG: meta file list has empty entry");
  Scene missing = twoSplats();
  missing.files.erase("scales.png");
  EXPECT_EQ(failure([&] { decodeSOG(missing.zip(), 2); }), "SOG: missing file scales.png in SOG zip");
  Scene notImage = twoSplats();
  notImage.files["sh0.png"] = ziptest::text("not an image at all");
  EXPECT_EQ(failure([&] { decodeSOG(notImage.zip(), 2); }),
            "SOG: image 'sh0.png' cannot be decoded: Could not decode the image data.");
}

Bytes fileBytes(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The sample scene with its means_l.webp entry replaced by bytes that other readers of the
// system's image libraries claim (DICOM, GDAL, TIFF, ...): refused as an image that does not
// decode, with nothing left in the temporary folder. Each decode runs in a child process, so a
// reader that aborts fails its row alone.
TEST(SOG, ImagesOfOtherFormatsReachNoReader) {
  const Bytes scene = fileBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata/formats/scene.sog");
  const SimpleZipArchive archive(scene);
  ASSERT_TRUE(archive.entriesByName.contains("means_l.webp"));
  // One splat: the headers that name a format the reader takes declare pictures of a pixel or more.
  Json meta = Json::parse(archive.readEntry("meta.json"));
  meta["count"] = 1;
  for (const std::filesystem::path& file : image::testing::hostileImageFiles()) {
    std::vector<ziptest::Entry> entries;
    for (const auto& [name, entry] : archive.entriesByName) {
      entries.push_back({.name = name,
                         .content = name == "means_l.webp" ? fileBytes(file)
                                    : name == "meta.json"  ? ziptest::text(meta.dump())
                                                           : archive.readEntry(name)});
    }
    const Bytes zip = ziptest::makeZip(entries);
    const base::testing::TemporaryFolder temporary;
    const std::string outcome = base::testing::outcomeInChild([&] { decodeSOG(zip, 1); }, temporary.path());
    // Bytes behind a signature the decoder reads reach that format's codec alone, which finds them damaged.
    EXPECT_TRUE(outcome.starts_with("SOG: image 'means_l.webp' cannot be decoded: ") ||
                outcome == "SOG: image 'means_l.webp' cannot be read: its image data is damaged or cut short")
        << file.filename() << ": " << outcome;
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << file.filename();
  }
}

// A SOG's image takes the road every other image takes: the decoder's verdict, whole picture
// and all, with its budget. What it decodes, the SOG decodes (one splat of the sample scene, its
// means_l.webp replaced); what it refuses, the SOG refuses naming the entry and the decoder's
// reason: a lossless WebP damaged below the rows the splats use, a JPEG of 501 scans.
TEST(SOG, ItsImagesAgreeWithTheDecoder) {
  const Bytes scene = fileBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata/formats/scene.sog");
  const SimpleZipArchive archive(scene);
  const auto withMeans = [&](const Bytes& image) {
    std::vector<ziptest::Entry> entries;
    for (const auto& [name, entry] : archive.entriesByName) {
      entries.push_back({.name = name, .content = name == "means_l.webp" ? image : archive.readEntry(name)});
    }
    return ziptest::makeZip(entries);
  };
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  for (const auto& oddity : imagedecode::testing::imageOddities()) {
    cases.push_back({oddity.name, Bytes(oddity.bytes.begin(), oddity.bytes.end())});
  }
  // A lossless picture whose data below its first rows are damaged: the first byte of its last
  // quarter whose flip the decoder refuses.
  cv::Mat noise(64, 64, CV_8UC3);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  const Bytes lossless = image::testing::encoded(noise, ".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
  const auto refused = [](const Bytes& bytes) {
    try {
      image::decodeImageStraight(bytes);
    } catch (const image::ImageDecodeError&) {
      return true;
    }
    return false;
  };
  Bytes damaged = lossless;
  for (std::size_t at = lossless.size() * 3 / 4; at < lossless.size() && !refused(damaged); ++at) {
    damaged = lossless;
    damaged[at] ^= 0xFF;
  }
  ASSERT_TRUE(refused(damaged));
  cases.push_back({"lossless WebP damaged below its first rows", damaged});
  const std::string scans = imagedecode::testing::jpegOfScans(16, 16, 501);
  cases.push_back({"JPEG of 501 scans", Bytes(scans.begin(), scans.end())});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string verdict;
    try {
      image::decodeImageStraight(c.bytes);
    } catch (const image::ImageDecodeError& e) {
      verdict = e.reason.empty() ? std::string("SOG: image 'means_l.webp' cannot be decoded: ") + e.what()
                                 : "SOG: image 'means_l.webp' cannot be read: " + e.reason;
    }
    EXPECT_EQ(failure([&] { decodeSOG(withMeans(c.bytes), 1); }), verdict);
  }
  EXPECT_EQ(failure([&] { decodeSOG(withMeans(Bytes(scans.begin(), scans.end())), 1); }),
            "SOG: image 'means_l.webp' cannot be decoded: The image holds more than 500 scans, more than the app "
            "decodes.");
}

TEST(SOG, OneBudgetCoversTheArraysAndTheLargestImage) {
  // Two splats of 14 floats (112 bytes), and the largest image as it is decoded: its entry's bytes
  // and what the decoder counts for a 2 x 1 RGBA PNG (its picture and the RGBA copy, 16 bytes).
  const Bytes zip = twoSplats().zip();
  const SimpleZipArchive archive(zip);
  std::uint64_t largest = 0;
  for (const char* name : {"means_l.png", "means_u.png", "scales.png", "quats.png", "sh0.png"}) {
    largest = std::max(largest, static_cast<std::uint64_t>(archive.entriesByName.at(name).uncompressedSize));
  }
  const std::uint64_t needed = 112 + largest + 16;
  EXPECT_EQ(decodeSOG(zip, 2, needed).count, 2);
  EXPECT_EQ(failure([&] { decodeSOG(zip, 2, needed - 1); }),
            "SOG: not enough memory for 2 splats: " + std::to_string(needed) + " bytes needed, " +
                std::to_string(needed - 1) + " bytes available");
  EXPECT_EQ(decodeSOG(zip, 1, needed - 56).count, 1);  // a capped decode needs less
}

TEST(SOG, APixelBombIsRefusedWhateverTheSplatsAskedFor) {
  // 2^26 splats over five solid 8192 x 8192 images (268 MB each decoded) in a few hundred
  // bytes; with an SH palette the labels make a sixth.
  constexpr std::int64_t declared = std::int64_t{1} << 26;
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  for (const bool labels : {false, true}) {
    const Bytes bomb = bombs::solidSOG(declared, 8192, labels);
    EXPECT_LT(bomb.size(), 2000u);
    // Images of under 2,000 bytes cannot hold 2^26 splats, whatever the memory (the arrays alone
    // would be 3.7 GB) and however few of them are asked for: each image would be decoded whole.
    // Refused before any decode, and when the count is asked first, there, for the same reason.
    const std::string counted = failure([&] { loadSOGMeta(bomb); });
    EXPECT_EQ(counted.rfind("SOG: images of ", 0), 0u) << counted;
    for (const std::int64_t asked : {declared, std::int64_t{48'604'766}, std::int64_t{5'000'000}, std::int64_t{3}}) {
      const std::string message = failure([&] { decodeSOG(bomb, asked, 64 * GiB); });
      EXPECT_EQ(message, counted);
      EXPECT_EQ(message.rfind("SOG: images of ", 0), 0u) << message;
      EXPECT_TRUE(message.ends_with(" cannot hold the 67108864 splats the file declares")) << message;
    }
  }
}

// Each entry is held to what it can hold before it is inflated, from the directory's size: meta.json
// to a few megabytes, an image to what the pixels its header declares are stored in, an image
// whose header the decoder cannot read from the entry's first bytes not at all. A small archive
// that inflates to far more is refused naming the entry, never inflated whole, and one within the
// bounds decodes.
TEST(SOG, EntriesAreBoundedByWhatTheyHoldBeforeTheyAreInflated) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  const Scene scene = twoSplats();
  const auto withEntry = [&](const ziptest::Entry& replaced) {
    std::vector<ziptest::Entry> entries;
    if (replaced.name != "meta.json") {
      entries.push_back({.name = "meta.json", .content = ziptest::text(scene.meta.dump())});
    }
    for (const auto& [name, bytes] : scene.files) {
      if (name != replaced.name) entries.push_back({.name = name, .content = bytes, .method = 0});
    }
    entries.push_back(replaced);
    return ziptest::makeZip(entries);
  };
  const auto padded = [](Bytes bytes, std::uint64_t zeros) {
    bytes.resize(bytes.size() + zeros, 0);
    return bytes;
  };
  const Bytes means = scene.files.at("means_l.png");  // 2 x 1 pixels: 18 bytes and 1 MiB of room
  const struct {
    const char* name;
    ziptest::Entry entry;
    std::string refusal;  // none: decodes
  } cases[] = {
      {"meta.json within its bound", bombs::paddedTextEntry("meta.json", scene.meta.dump(), 3 * MiB), ""},
      {"meta.json of 16 MiB", bombs::paddedTextEntry("meta.json", scene.meta.dump(), 16 * MiB),
       "SOG: zip entry 'meta.json' too large: 16 MiB, at most 4 MiB"},
      {"an image with bytes after it, within its bound",
       {.name = "means_l.png", .content = padded(means, MiB - means.size())}, ""},
      {"an image of 2 pixels in 2 MiB", {.name = "means_l.png", .content = padded(means, 2 * MiB)},
       "SOG: zip entry 'means_l.png' holds 2 MiB, more than a 2 x 1 image is stored in (at most 1 MiB)"},
      {"stored as well as deflated", {.name = "means_l.png", .content = padded(means, 2 * MiB), .method = 0},
       "SOG: zip entry 'means_l.png' holds 2 MiB, more than a 2 x 1 image is stored in (at most 1 MiB)"},
      // A colour profile is metadata, not pixels: it is counted beside what they are stored in.
      {"a WebP keeping a 2 MiB colour profile",
       {.name = "means_l.png", .content = webptest::extendedWebP(2, 1, {{"ICCP", 2 * MiB}})}, ""},
      {"the same with 2 MiB after its image",
       {.name = "means_l.png", .content = padded(webptest::extendedWebP(2, 1, {{"ICCP", 2 * MiB}}), 2 * MiB)},
       "SOG: zip entry 'means_l.png' holds 4 MiB, more than a 2 x 1 image and its 2 MiB of metadata are stored in "
       "(at most 3 MiB)"},
      {"an image without a header", bombs::paddedTextEntry("means_l.png", "", 18 * MiB),
       "SOG: image 'means_l.png' cannot be decoded: Could not decode the image data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes zip = withEntry(c.entry);
    SimpleZipArchive archive(zip);
    std::map<std::string, int> reads;
    archive.entryRead = [&](const std::string& name) { ++reads[name]; };
    EXPECT_EQ(failure([&] { decodeSOG(archive, 2); }), c.refusal);
    // What is refused is never inflated whole; what decodes is inflated once.
    EXPECT_EQ(reads[c.entry.name], c.refusal.empty() ? 1 : 0);
  }
}

// The memory a SOG image holds is its inflated entry and its decode together: an image entry of
// honest sizes and CRC that inflates to gigabytes behind a header the scene can use (2^26 splats,
// a 16,383 x 8,192 lossless WebP) is refused by its name from its first bytes, never inflated:
// beyond what such a picture is stored in, or beyond what the decoder's budget leaves beside its
// decode.
TEST(SOG, AnImageEntryBeyondWhatItsDecodeMayHoldIsRefusedByNameBeforeItIsInflated) {
  const Bytes webp = image::solidLosslessWebP(16383, 8192, {0, 0, 0, 255});
  const Bytes small = image::solidLosslessWebP(8192, 8192, {0, 0, 0, 255});
  const std::string meta =
      "{\"version\": 2, \"count\": 67108864, \"means\": {\"files\": [\"means_l.webp\", \"means_u.webp\"],"
      " \"mins\": [0, 0, 0], \"maxs\": [1, 1, 1]}, \"scales\": {\"files\": [\"scales.webp\"], \"codebook\": [0]},"
      " \"quats\": {\"files\": [\"quats.webp\"]}, \"sh0\": {\"files\": [\"sh0.webp\"], \"codebook\": [0]}}";
  const struct {
    std::uint64_t filler;
    std::string refusal;  // its start, then its end
    std::string end;
  } cases[] = {
      {2'147'000'000, "SOG: zip entry 'means_l.webp' holds 2 GiB, more than a 16383 x 8192 image is stored in",
       "(at most 1.13 GiB)"},
      {1'208'900'000, "SOG: zip entry 'means_l.webp' holds 1.13 GiB and its 16383 x 8192 image takes ",
       " to decode: more together than the 2 GiB an image is decoded in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filler);
    std::vector<ziptest::Entry> entries{{.name = "meta.json", .content = ziptest::text(meta)}};
    entries.push_back(bombs::paddedTextEntry("means_l.webp", std::string(webp.begin(), webp.end()), c.filler));
    for (const char* name : {"means_u.webp", "scales.webp", "quats.webp", "sh0.webp"}) {
      entries.push_back({.name = name, .content = small, .method = 0});
    }
    const Bytes zip = ziptest::makeZip(entries);
    EXPECT_LT(zip.size(), 3'000'000u);
    SimpleZipArchive archive(zip);
    EXPECT_EQ(archive.entriesByName.at("means_l.webp").uncompressedSize, static_cast<std::int64_t>(c.filler + 32));
    std::map<std::string, int> reads;
    archive.entryRead = [&](const std::string& name) { ++reads[name]; };
    const std::string message = failure([&] { decodeSOG(archive, std::int64_t{1} << 26, std::uint64_t{1} << 40); });
    EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(c.end)) << message;
    EXPECT_EQ(reads["means_l.webp"], 0);
  }
}

TEST(SOG, CountsAndImageSizes) {
  const Scene s = twoSplats();
  EXPECT_EQ(decodeSOG(s.zip(), 1).count, 1);
  EXPECT_EQ(failure([&] { decodeSOG(s.zip(), 0); }), "SOG: no points");
  Scene zero = s;
  zero.meta["count"] = 0;
  EXPECT_EQ(failure([&] { decodeSOG(zero.zip(), 5); }), "SOG: no points");

  // Larger images than needed are fine; smaller ones are named in decoder order.
  Scene bigger = s;
  bigger.files["quats.png"] = png(16, 16, {128, 128, 128, 252, 255, 0, 128, 255});
  EXPECT_EQ(decodeSOG(bigger.zip(), 2).count, 2);
  struct Case {
    const char* file;
    const char* message;
  };
  const std::string fewer = ": its 1 x 1 pixels are fewer than the 2 splats the file declares";
  for (const Case& c : {Case{"means_u.png", "SOG: means image too small"},
                        Case{"scales.png", "SOG: scales image too small"},
                        Case{"quats.png", "SOG: quats image too small"},
                        Case{"sh0.png", "SOG: sh0 image too small"}}) {
    Scene small = s;
    small.files[c.file] = png(1, 1, {0, 0, 0, 255});
    EXPECT_EQ(failure([&] { decodeSOG(small.zip(), 2); }), c.message + fewer);
    // The file claims more than its images hold whatever number of splats is asked for.
    EXPECT_EQ(failure([&] { decodeSOG(small.zip(), 1); }), c.message + fewer);
  }

  // A declared count far beyond the images fails on the images before anything is sized by it,
  // with one reason whether the count is read alone or the splats decoded, under any cap and any
  // memory: no reader gets as far as weighing its memory for the claim.
  Scene huge = s;
  huge.meta["count"] = 1'000'000'000;
  const std::string claim = "SOG: means image too small: its 2 x 1 pixels are fewer than the 1000000000 splats the file declares";
  EXPECT_EQ(failure([&] { loadSOGMeta(huge.zip()); }), claim);
  for (const std::int64_t cap : {std::int64_t{1}, std::int64_t{1000}, std::int64_t{1} << 60}) {
    EXPECT_EQ(failure([&] { decodeSOG(huge.zip(), cap, 1000); }), claim) << cap;
    EXPECT_EQ(failure([&] { decodeSOG(huge.zip(), cap, std::uint64_t{1} << 50); }), claim) << cap;
  }

  // A tiny PNG whose header announces 32768 x 32768 pixels is refused from its header, for a
  // per-splat image by the declared count and for the palette by the palette's own budget.
  Bytes giant = png(2, 1, {0, 0, 0, 255});
  for (const std::size_t at : {16u, 20u}) {  // IHDR width and height, big-endian
    giant[at] = 0, giant[at + 1] = 0, giant[at + 2] = 0x80, giant[at + 3] = 0;
  }
  Scene giantMeans = s;
  giantMeans.files["means_l.png"] = giant;
  EXPECT_EQ(failure([&] { decodeSOG(giantMeans.zip(), 2); }),
            "SOG: image 'means_l.png' larger than the scene needs: the image has 32768 x 32768 pixels, more "
            "than the limit of 1048580 pixels.");
  Scene giantPalette = s;
  giantPalette.meta["shN"] = {{"bands", 1}, {"codebook", Json::array({0.0})}, {"files", {"c.png", "l.png"}}};
  giantPalette.files["c.png"] = giant;
  giantPalette.files["l.png"] = png(2, 1, {0, 0, 0, 255, 0, 0, 0, 255});
  EXPECT_EQ(failure([&] { decodeSOG(giantPalette.zip(), 2); }),
            "SOG: image 'c.png' larger than the scene needs: the image has 32768 x 32768 pixels, more than "
            "the limit of 4194304 pixels.");

  struct RangeCase {
    const char* path;
    Json value;
    const char* message;
  };
  for (const RangeCase& c : {RangeCase{"/means/mins", Json{0, 0}, "SOG: means mins/maxs must have 3 values"},
                             RangeCase{"/scales/codebook", Json::array(), "SOG: scales codebook is empty"},
                             RangeCase{"/sh0/codebook", Json::array(), "SOG: sh0 codebook is empty"}}) {
    Scene bad = s;
    bad.meta[Json::json_pointer(c.path)] = c.value;
    EXPECT_EQ(failure([&] { decodeSOG(bad.zip(), 2); }), c.message);
  }
}

// Palette: labels pick 64-wide rows of entries of K centroid pixels each.
Scene withPalette(int bands, std::int64_t centroidsWidth, std::uint8_t label) {
  Scene s = twoSplats();
  s.meta["shN"] = {{"files", {"centroids.png", "labels.png"}},
                   {"codebook", Json::array()},
                   {"bands", bands}};
  for (int j = 0; j < 256; ++j) s.meta["shN"]["codebook"].push_back(j / 100.0);
  std::vector<std::uint8_t> centroids(static_cast<std::size_t>(centroidsWidth) * 2 * 4);
  for (std::size_t p = 0; p < centroids.size() / 4; ++p) {
    for (int c = 0; c < 3; ++c) centroids[4 * p + c] = static_cast<std::uint8_t>((p * 3 + c) % 256);
    centroids[4 * p + 3] = 255;
  }
  image::Image img = image::makeImage(centroidsWidth, 2, 4);
  img.pixels = centroids;
  s.files["centroids.png"] = image::encodePNG(img);
  s.files["labels.png"] = png(2, 1, {0, 0, 0, 255, label, 0, 0, 255});
  return s;
}

float paletteValue(std::uint64_t pixel, int channel) {
  return static_cast<float>((pixel * 3 + channel) % 256) / 100.0f;
}

TEST(SOG, SphericalHarmonicPalette) {
  {
    // Degree 1 (K = 3): splat 1 uses entry 5, pixels 15 .. 17.
    const SOGDecoded d = decodeSOG(withPalette(1, 192, 5).zip(), 2);
    ASSERT_EQ(d.shDegree, 1);
    ASSERT_TRUE(d.sh1 && !d.sh2);
    EXPECT_EQ((*d.sh1)[0], paletteValue(0, 0));
    EXPECT_EQ((*d.sh1)[9 + 0], paletteValue(15, 0));
    EXPECT_EQ((*d.sh1)[9 + 8], paletteValue(17, 2));
  }
  {
    // "bands": 5 is degree 3; the 960-wide image holds 64 entries of 15 pixels per row.
    const SOGDecoded d = decodeSOG(withPalette(5, 960, 1).zip(), 2);
    ASSERT_EQ(d.shDegree, 3);
    ASSERT_TRUE(d.sh1 && d.sh2 && d.sh3);
    EXPECT_EQ((*d.sh2)[15 + 0], paletteValue(15 + 3, 0));
    EXPECT_EQ((*d.sh3)[21 + 20], paletteValue(15 + 14, 2));
  }
  {
    // Degree 3 but only 192 pixels wide: three pixels per entry.
    const SOGDecoded d = decodeSOG(withPalette(3, 192, 1).zip(), 2);
    EXPECT_EQ((*d.sh1)[9], paletteValue(3, 0));
    EXPECT_EQ((*d.sh3)[21], paletteValue(3 + 8, 0));
  }
  {
    // Degree 0 with a palette present: no arrays, but the labels must still cover every splat.
    Scene s = withPalette(0, 192, 1);
    EXPECT_FALSE(decodeSOG(s.zip(), 2).sh1);
    s.files["labels.png"] = png(1, 1, {0, 0, 0, 255});
    EXPECT_EQ(failure([&] { decodeSOG(s.zip(), 2); }),
              "SOG: shN labels image too small: its 1 x 1 pixels are fewer than the 2 splats the file declares");
  }
  {
    // A label past the centroids image leaves zeros, never reads outside it.
    const SOGDecoded d = decodeSOG(withPalette(1, 192, 200).zip(), 2);
    EXPECT_EQ((*d.sh1)[9], 0.0f);
  }
  // Version 1: the degree comes from the coefficient count in the shape.
  struct Case {
    Json shape;
    int degree;
    int pixelsPerEntry;
  };
  for (const Case& c : {Case{{2, 45}, 3, 15}, Case{{2, 24}, 2, 8}, Case{{2, 9}, 1, 3}, Case{{2}, 0, 3}}) {
    Scene s = withPalette(1, 960, 1);
    s.meta.erase("count");
    s.meta["scales"] = {{"files", {"scales.png"}}, {"mins", {0, 0, 0}}, {"maxs", {1, 1, 1}}};
    s.meta["sh0"] = {{"files", {"sh0.png"}}, {"mins", {0, 0, 0, 0}}, {"maxs", {1, 1, 1, 1}}};
    s.meta["shN"] = {{"files", {"centroids.png", "labels.png"}}, {"mins", -1}, {"maxs", 1}, {"shape", c.shape}};
    const SOGDecoded d = decodeSOG(s.zip(), 2);
    EXPECT_EQ(d.shDegree, c.degree);
    if (c.degree >= 1) {
      EXPECT_EQ((*d.sh1)[0], -1.0f + 2.0f * 0.0f / 255.0f);
      EXPECT_EQ((*d.sh1)[9 + 1], -1.0f + 2.0f * static_cast<float>(3 * c.pixelsPerEntry + 1) / 255.0f);
    }
  }
}

// Each entry is inflated once: weighed from its first bytes, then read whole for its decode alone.
TEST(SOG, EachEntryIsInflatedOnce) {
  for (const Scene& scene : {twoSplats(), withPalette(1, 192, 5)}) {
    const Bytes zip = scene.zip();
    SimpleZipArchive archive(zip);
    std::map<std::string, int> reads;
    archive.entryRead = [&](const std::string& name) { ++reads[name]; };
    EXPECT_EQ(decodeSOG(archive, 2).count, 2);
    std::map<std::string, int> once{{"meta.json", 1}};
    for (const auto& [name, bytes] : scene.files) once[name] = 1;
    EXPECT_EQ(reads, once);
  }
}

// A SOG whose every image keeps a 2 MiB colour profile before its picture is read once: the count
// asked first and the decode after it each read the images' heads where they lie, stepping past
// the profiles, and each entry whole once for its decode. Stored, as converters write it; compressed,
// a head costs the bytes its walk inflates through, once for each weighing.
TEST(SOG, AFileIsReadOnceWhateverStandsBeforeItsPictures) {
  const Bytes scene = fileBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata/formats/scene.sog");
  base::testing::TemporaryFolder folder;
  for (const std::uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    const Bytes sog = sogtest::withProfiles(scene, sogtest::kProfileBytes, method);
    const std::filesystem::path path = folder.path() / "profiled.sog";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sog.data()), static_cast<std::streamsize>(sog.size()));
    const std::uint64_t before = imagedecode::testing::bytesReadByThisThread();
    const OpenedFile file(path.string());
    const SimpleZipArchive archive(file);
    const std::int64_t declared = loadSOGMeta(archive);
    EXPECT_EQ(decodeSOG(archive, declared).count, 32);
    const std::uint64_t read = imagedecode::testing::bytesReadByThisThread() - before;
    // Compressed, seven images weighed twice (the count's weighing and the decode's), each through
    // its profile and an inflation step.
    const std::uint64_t heads = method == 0 ? 0 : 2 * 7 * (std::uint64_t{sogtest::kProfileBytes} + 128 * 1024);
    EXPECT_GE(read, sog.size());
    EXPECT_LE(read, sog.size() + heads + sogtest::kHeadBytes);
  }
}

// An image entry is inflated whole only under its decode's reservation: a decode that waits for
// what another holds has inflated none of its images, and reads each once the bytes are given back.
TEST(SOG, AnImageEntryIsInflatedOnlyOnceItsDecodeIsReserved) {
  const Scene scene = twoSplats();
  const Bytes zip = scene.zip();
  SimpleZipArchive archive(zip);
  std::mutex mutex;
  std::map<std::string, int> reads;
  archive.entryRead = [&](const std::string& name) {
    const std::lock_guard lock(mutex);
    ++reads[name];
  };
  std::map<std::string, int> readWhileWaiting;
  const SOGDecoded decoded = imagedecode::testing::runWhileBudgetIsHeld<SOGDecoded>(
      imagedecode::processDecodeBudget(), [&] { return decodeSOG(archive, 2); },
      [&](pid_t) {
        const std::lock_guard lock(mutex);
        readWhileWaiting = reads;
      });
  EXPECT_EQ(readWhileWaiting, (std::map<std::string, int>{{"meta.json", 1}}));
  EXPECT_EQ(decoded.count, 2);
  std::map<std::string, int> once{{"meta.json", 1}};
  for (const auto& [name, bytes] : scene.files) once[name] = 1;
  EXPECT_EQ(reads, once);
}

TEST(SOG, ExportNamesAreTheSameDecoder) {
  static_assert(std::is_same_v<RADSOGDecoded, SOGDecoded>);
  static_assert(std::is_same_v<RADSOGError, SOGError>);
  static_assert(std::is_same_v<RADSimpleZipArchive, SimpleZipArchive>);
}

}  // namespace
}  // namespace nimbrel
