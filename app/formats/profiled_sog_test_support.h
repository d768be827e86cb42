// Test support: a SOG whose every image keeps a colour profile before its picture, as a converter
// that keeps a camera's or an editor's profile writes it, and the bytes a reader reads from files
// (as the kernel counts them), so a test holds every SOG reader to reading such a file once: each
// image's head is read where it lies, stepping past the profile, and its entry read whole once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/formats/zip_archive.h"
#include "app/formats/zip_test_support.h"

namespace nimbrel::sogtest {

// The lossless WebP `simple` (RIFF, its size, WEBP and one VP8L chunk) in the extended layout, an
// ICC profile chunk of `profileBytes` bytes that deflate cannot shrink before its picture.
inline ziptest::Bytes withProfile(const ziptest::Bytes& simple, std::uint32_t profileBytes) {
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t{simple[at]} | std::uint32_t{simple[at + 1]} << 8 | std::uint32_t{simple[at + 2]} << 16 |
           std::uint32_t{simple[at + 3]} << 24;
  };
  if (simple.size() < 25 || std::string(simple.begin() + 12, simple.begin() + 16) != "VP8L") {
    throw std::invalid_argument("not a simple lossless WebP");
  }
  const std::uint32_t packed = le32(21);
  const std::uint32_t width = (packed & 0x3fff) + 1, height = ((packed >> 14) & 0x3fff) + 1;
  const bool alpha = ((packed >> 28) & 1) != 0;
  ziptest::Bytes body;
  const auto text = [&](const std::string& s) { body.insert(body.end(), s.begin(), s.end()); };
  const auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  text("WEBPVP8X");
  le(10, 4);
  body.insert(body.end(), {static_cast<std::uint8_t>(0x20 | (alpha ? 0x10 : 0)), 0, 0, 0});
  le(width - 1, 3);
  le(height - 1, 3);
  text("ICCP");
  le(profileBytes, 4);
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; i < profileBytes + (profileBytes & 1); ++i) {
    state = state * 1664525u + 1013904223u;
    body.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  body.insert(body.end(), simple.begin() + 12, simple.end());
  ziptest::Bytes file{'R', 'I', 'F', 'F'};
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// The archive `sog` again, each .webp entry given a profile of `profileBytes` and every entry
// written with `method` (0 stored, as converters write SOG files, or 8 deflated).
inline ziptest::Bytes withProfiles(std::span<const std::uint8_t> sog, std::uint32_t profileBytes,
                                   std::uint16_t method = 0) {
  const SimpleZipArchive archive(sog);
  std::vector<std::string> names;
  for (const auto& [name, entry] : archive.entriesByName) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::vector<ziptest::Entry> entries;
  for (const std::string& name : names) {
    ziptest::Entry entry;
    entry.name = name;
    entry.content = archive.readEntry(name);
    if (name.ends_with(".webp")) entry.content = withProfile(entry.content, profileBytes);
    entry.method = method;
    entries.push_back(std::move(entry));
  }
  return ziptest::makeZip(entries);
}

// The profile each image of the tests' SOGs keeps: larger than any head read, so a reader that
// reads through it instead of stepping past it reads the file again.
inline constexpr std::uint32_t kProfileBytes = std::uint32_t{2} << 20;

// What a reader may read of a SOG beyond its size: its directory and meta.json again (each reader
// asks for the count before it decodes) and the few bytes of each image's chunk headers.
inline constexpr std::uint64_t kHeadBytes = 128 * 1024;

}  // namespace nimbrel::sogtest
