// libFuzzer target for SOG's metadata and the decode it drives: the input is meta.json, put into
// an archive beside the images of the SOG fixture, so the mutations reach the typed decoder and
// every image decode and table the metadata names (a mutated archive stops at its CRC instead).
// Any JSON gives splats or a SOGError, never a crash or a read past the images.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "app/formats/sog.h"
#include "app/formats/sog_meta.h"
#include "app/formats/zip_archive.h"
#include "app/formats/zip_test_support.h"

namespace {

std::vector<nimbrel::ziptest::Entry> fixtureImages() {
  std::ifstream file(std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats/scene.sog", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  const nimbrel::SimpleZipArchive archive(bytes);
  std::vector<nimbrel::ziptest::Entry> images;
  for (const auto& [name, entry] : archive.entriesByName) {
    if (name != "meta.json") images.push_back({.name = name, .content = archive.readEntry(name), .method = 0});
  }
  if (images.empty()) __builtin_trap();  // the fixture is missing: nothing would be fuzzed
  return images;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<nimbrel::ziptest::Entry> images = fixtureImages();
  const std::span<const std::uint8_t> json(data, size);
  nimbrel::parseSOGMeta(json);  // none for what it cannot read; it never throws
  std::vector<nimbrel::ziptest::Entry> entries = images;
  entries.push_back({.name = "meta.json", .content = {json.begin(), json.end()}, .method = 0});
  const std::vector<std::uint8_t> archive = nimbrel::ziptest::makeZip(entries);
  try {
    const std::int64_t count = nimbrel::loadSOGMeta(archive);
    // A small cap keeps runs fast; the images are still checked against the declared count.
    const nimbrel::SOGDecoded decoded = nimbrel::decodeSOG(archive, 4096);
    if (decoded.count != std::min<std::int64_t>(count, 4096) ||
        decoded.centers.size() != static_cast<std::size_t>(decoded.count) * 3) {
      __builtin_trap();
    }
  } catch (const nimbrel::SOGError&) {
  }
  return 0;
}
