// libFuzzer target for the zip reader under SOG files: the directory and every entry it lists,
// then the whole SOG decode of the archive. Any bytes give entries or a SOGError, never a crash, a
// read past the input or an inflate past the declared size. (sog_meta_fuzz reaches the decode
// behind the entries' CRCs.)
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/formats/sog.h"
#include "app/formats/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const nimbrel::SimpleZipArchive archive(std::span<const std::uint8_t>(data, size));
    for (const auto& [name, entry] : archive.entriesByName) {
      try {
        const std::vector<std::uint8_t> bytes = archive.readEntry(name);
        if (static_cast<std::int64_t>(bytes.size()) != entry.uncompressedSize) __builtin_trap();
      } catch (const nimbrel::SOGError&) {
      }
    }
  } catch (const nimbrel::SOGError&) {
  }
  try {
    nimbrel::loadSOGMeta(std::span<const std::uint8_t>(data, size));
    nimbrel::decodeSOG(std::span<const std::uint8_t>(data, size), 4096);
  } catch (const nimbrel::SOGError&) {
  }
  return 0;
}
