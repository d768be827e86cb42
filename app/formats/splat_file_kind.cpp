/*
 * Settles the kind of a scene file in two steps that share one enum. The name's last extension is
 * folded to lower case and looked up in a fixed list, and a hit ends the work without opening the
 * file. Otherwise up to 4096 bytes are read from a regular file and their leading signature is
 * compared. Unknown input gives unsupported; only opening or reading raises an error.
 */
#include "app/formats/splat_file_kind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/base/file_system.h"
#include "app/formats/name_case.h"
#include "app/splat/file_signatures.h"
#include "app/splat/spz_sections.h"

namespace nimbrel {

std::string_view splatFileKindName(SplatFileKind kind) {
  switch (kind) {
    case SplatFileKind::splat: return "splat";
    case SplatFileKind::spz: return "spz";
    case SplatFileKind::ply: return "ply";
    case SplatFileKind::sog: return "sog";
    case SplatFileKind::ksplat: return "ksplat";
    case SplatFileKind::rad: return "rad";
    case SplatFileKind::unsupported: break;
  }
  return "unsupported";
}

SplatFileKind detectSplatFileKind(std::string_view extension) {
  // Folding reaches past ASCII: a KELVIN SIGN followed by "splat" matches "ksplat".
  const std::string lower = lowercaseForNameMatch(extension);
  if (lower == "splat") return SplatFileKind::splat;
  if (lower == "spz" || lower == "gz" || lower == "gzip") return SplatFileKind::spz;
  if (lower == "ply") return SplatFileKind::ply;
  if (lower == "sog") return SplatFileKind::sog;
  if (lower == "ksplat") return SplatFileKind::ksplat;
  if (lower == "rad") return SplatFileKind::rad;
  return SplatFileKind::unsupported;
}

SplatFileKind detectSplatFileKind(std::span<const std::uint8_t> contents) {
  // Needs three bytes only, so it stands ahead of the four-byte check.
  if (contents.size() >= 3 && contents[0] == 'p' && contents[1] == 'l' && contents[2] == 'y') {
    return SplatFileKind::ply;
  }
  if (contents.size() >= 4) {
    // Built little-endian whatever the host's order: 'N','G','S','P' gives 0x5053474E.
    const std::uint32_t word = static_cast<std::uint32_t>(contents[0]) |
                               (static_cast<std::uint32_t>(contents[1]) << 8) |
                               (static_cast<std::uint32_t>(contents[2]) << 16) |
                               (static_cast<std::uint32_t>(contents[3]) << 24);
    if (word == kSPZMagic) return SplatFileKind::spz;
    if (word == kRADFileMagic) return SplatFileKind::rad;
  }
  if (contents.size() >= 2 && contents[0] == 0x1F && contents[1] == 0x8B) {
    return SplatFileKind::spz;
  }
  return SplatFileKind::unsupported;
}

std::string pathExtension(const std::filesystem::path& path) {
  const std::string ext = path.filename().extension().string();
  // "scene." has the extension ".", which leaves an empty string here.
  return ext.empty() ? std::string() : ext.substr(1);
}

SplatFileKind detectSplatFileKindOfLocalFile(const std::filesystem::path& path) {
  const SplatFileKind byName = detectSplatFileKind(pathExtension(path));
  if (byName != SplatFileKind::unsupported) return byName;

  const int fd = base::openRegularFileForReading(path);
  std::uint8_t buffer[4096];
  std::size_t filled = 0;
  // One read may return fewer bytes than asked for, so it repeats until the buffer is full or the
  // file ends.
  while (filled < sizeof buffer) {
    const ssize_t got = ::read(fd, buffer + filled, sizeof buffer - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), path.string());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return detectSplatFileKind(std::span<const std::uint8_t>(buffer, filled));
}

}  // namespace nimbrel
