// libFuzzer target for the zip reader under SOG files: the directory and every entry it lists,
// then the whole SOG decode of the archive. Any bytes give entries or a SOGError, never a crash, a
// read past the input or an inflate past the declared size; and the same bytes read from a file
// (the directory, then each entry as it is read) give the same entries or the same error.
// (sog_meta_fuzz reaches the decode behind the entries' CRCs.)
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/formats/sog.h"
#include "app/formats/zip_archive.h"

namespace {

// A file's refusals name it where bytes in memory say "the file": the same words otherwise.
std::string asInMemory(const std::string& error, const std::string& fileName) {
  const std::string named = "SOG: " + fileName + " ";
  if (fileName.empty() || error.rfind(named, 0) != 0) return error;
  return "SOG: the file " + error.substr(named.size());
}

// Every entry's bytes or error, in directory order, or the directory's error.
template <typename Open>
std::string read(Open open, const std::string& fileName = {}) {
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
        out += asInMemory(e.what(), fileName);
      }
      out += "\n";
    }
    return out;
  } catch (const nimbrel::SOGError& e) {
    return asInMemory(e.what(), fileName);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string fromMemory = read([&] { return nimbrel::SimpleZipArchive(bytes); });
  // The file as a memory file, so runs touch no disk.
  const int fd = ::memfd_create("sog", 0);
  if (fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const nimbrel::OpenedFile file(path);
    const std::string fromFile =
        read([&] { return nimbrel::SimpleZipArchive(file); }, std::filesystem::path(path).filename().string());
    if (fromFile != fromMemory) __builtin_trap();
  }
  if (fd >= 0) ::close(fd);
  try {
    nimbrel::loadSOGMeta(bytes);
    nimbrel::decodeSOG(bytes, 4096);
  } catch (const nimbrel::SOGError&) {
  }
  return 0;
}
