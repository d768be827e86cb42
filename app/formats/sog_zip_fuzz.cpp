// libFuzzer target for the zip reader under SOG files: the directory and every entry it lists,
// then the whole SOG decode of the archive. Any bytes give entries or a SOGError, never a crash, a
// read past the input or an inflate past the declared size; and the same bytes read from a file
// (the directory, then each entry as it is read) give the same entries or the same error.
// (sog_meta_fuzz reaches the decode behind the entries' CRCs.)
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/formats/sog.h"
#include "app/formats/zip_archive.h"

namespace {

// Every entry's bytes or error, in directory order, or the directory's error.
template <typename Open>
std::string read(Open open) {
  try {
    const nimbrel::SimpleZipArchive archive = open();
    std::string out;
    for (const auto& [name, entry] : archive.entriesByName) {
      out += name + ":";
      try {
        const std::vector<std::uint8_t> bytes = archive.readEntry(name);
        if (static_cast<std::int64_t>(bytes.size()) != entry.uncompressedSize) __builtin_trap();
        out.append(bytes.begin(), bytes.end());
      } catch (const nimbrel::SOGError& e) {
        out += e.what();
      }
      out += "\n";
    }
    return out;
  } catch (const nimbrel::SOGError& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string fromMemory = read([&] { return nimbrel::SimpleZipArchive(bytes); });
  // The file as a memory file, so runs touch no disk.
  const int fd = ::memfd_create("sog", 0);
  if (fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size)) {
    const nimbrel::OpenedFile file("/proc/self/fd/" + std::to_string(fd));
    if (read([&] { return nimbrel::SimpleZipArchive(file); }) != fromMemory) __builtin_trap();
  }
  if (fd >= 0) ::close(fd);
  try {
    nimbrel::loadSOGMeta(bytes);
    nimbrel::decodeSOG(bytes, 4096);
  } catch (const nimbrel::SOGError&) {
  }
  return 0;
}
