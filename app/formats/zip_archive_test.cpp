#include "app/formats/zip_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "app/base/test_support.h"
#include "app/formats/zip_test_support.h"
#include "platform/image-decode/budget_wait_test_support.h"

// Entries name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nimbrel {
namespace {

using ziptest::Bytes;
using ziptest::Entry;
using ziptest::makeZip;
using ziptest::text;

// Runs `f` and returns the SOGError's description ("" when nothing was thrown).
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const SOGError& e) {
    return e.what();
  }
  return "";
}

Bytes patternBytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return b;
}

TEST(ZipArchive, ReadsStoredAndDeflatedEntries) {
  const Bytes big = patternBytes(200000);  // several 64 KiB inflate steps
  const Bytes zip = makeZip({{.name = "a/stored.bin", .content = text("hello"), .method = 0},
                             {.name = "big.bin", .content = big},
                             {.name = "empty", .content = {}, .method = 0}});
  const SimpleZipArchive archive(zip);
  ASSERT_EQ(archive.entriesByName.size(), 3u);
  const ZipEntry& entry = archive.entriesByName.at("big.bin");
  EXPECT_EQ(entry.method, 8);
  EXPECT_EQ(entry.uncompressedSize, 200000);
  EXPECT_EQ(entry.name, "big.bin");
  EXPECT_EQ(archive.readEntry("a/stored.bin"), text("hello"));
  EXPECT_EQ(archive.readEntry("big.bin"), big);
  EXPECT_TRUE(archive.readEntry("empty").empty());
}

TEST(ZipArchive, EndOfDirectorySearch) {
  EXPECT_EQ(failure([] { SimpleZipArchive(Bytes(21, 0)); }), "SOG: the file is not a zip archive, which a SOG file is");

  // The smallest archive: an empty end-of-directory record alone.
  const Bytes empty = makeZip({});
  ASSERT_EQ(empty.size(), 22u);
  EXPECT_TRUE(SimpleZipArchive(empty).entriesByName.empty());

  // The record at the far edge of the search window is found; one byte farther it is not.
  const Entry e{.name = "x", .content = text("x"), .method = 0};
  Bytes farthest = makeZip({e}, {.comment = std::string(65978, 'c')});
  EXPECT_EQ(SimpleZipArchive(farthest).readEntry("x"), text("x"));
  Bytes tooFar = makeZip({e}, {.comment = std::string(65979, 'c')});
  EXPECT_EQ(failure([&] { SimpleZipArchive a(tooFar); }),
            "SOG: the file is cut short: the directory at its end is missing");

  // A signature in the last 21 bytes cannot hold a record: it is passed over, not read past.
  Bytes trailing = makeZip({e}, {.comment = "PK\x05\x06" + std::string(10, 'z')});
  EXPECT_EQ(SimpleZipArchive(trailing).readEntry("x"), text("x"));
  Bytes onlyTrailing(30, 0);
  onlyTrailing[26] = 'P', onlyTrailing[27] = 'K', onlyTrailing[28] = 5, onlyTrailing[29] = 6;
  EXPECT_EQ(failure([&] { SimpleZipArchive a(onlyTrailing); }), "SOG: the file is not a zip archive, which a SOG file is");
}

// An archive that lost its end, wherever it was cut, is called cut short; bytes that never were
// an archive are not.
TEST(ZipArchive, CutArchiveIsCalledCutShort) {
  const Bytes whole = makeZip({{.name = "meta.json", .content = text(std::string(3000, 'm'))},
                               {.name = "means_l.webp", .content = text(std::string(500, 'w')), .method = 0}});
  for (const std::size_t keep : {std::size_t{30}, whole.size() / 2, whole.size() - 22, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_EQ(failure([&] { SimpleZipArchive a(cut); }),
              "SOG: the file is cut short: the directory at its end is missing");
  }
  EXPECT_EQ(failure([] { SimpleZipArchive(Bytes(4000, 'x')); }), "SOG: the file is not a zip archive, which a SOG file is");
}

// What is wrong with bytes that are no archive, in words, naming the file read: empty, cut short
// (even before its end record could fit), or never an archive.
TEST(ZipArchive, BytesThatAreNoArchiveAreCalledWhatTheyAre) {
  const Bytes whole = makeZip({{.name = "means_l.webp", .content = text(std::string(500, 'w')), .method = 0}});
  const struct {
    const char* name;
    Bytes bytes;
    const char* said;
  } cases[] = {
      {"empty.sog", {}, "empty.sog is empty"},
      {"cut.sog", Bytes(whole.begin(), whole.begin() + 21), "cut.sog is cut short: the directory at its end is missing"},
      {"half.sog", Bytes(whole.begin(), whole.begin() + 300), "half.sog is cut short: the directory at its end is missing"},
      {"text.sog", text("not an archive at all, though named like one"), "text.sog is not a zip archive, which a SOG file is"},
      {"tiny.sog", text("PK"), "tiny.sog is not a zip archive, which a SOG file is"},
  };
  base::testing::TemporaryFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = folder.path() / c.name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    const OpenedFile file(path.string());
    EXPECT_EQ(failure([&] { SimpleZipArchive a(file); }), std::string("SOG: ") + c.said);
  }
}

// An archive without a comment ends with its end record: opened from a file it costs that record
// and its directory, not the window a comment could fill (the whole of a small archive).
TEST(ZipArchive, AnArchiveWithoutACommentCostsItsDirectory) {
  const Bytes zip = makeZip({{.name = "a.bin", .content = patternBytes(60'000), .method = 0},
                             {.name = "b.bin", .content = patternBytes(60'000), .method = 0}});
  base::testing::TemporaryFolder folder;
  const std::filesystem::path path = folder.path() / "two.zip";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  const OpenedFile file(path.string());
  using imagedecode::testing::bytesReadByThisThread;
  // Each count reads the kernel's own, which the next count sees.
  const std::uint64_t first = bytesReadByThisThread();
  const std::uint64_t before = bytesReadByThisThread();
  const std::uint64_t counting = before - first;
  const SimpleZipArchive archive(file);
  const std::uint64_t read = bytesReadByThisThread() - before - counting;
  EXPECT_EQ(archive.entriesByName.size(), 2u);
  EXPECT_LE(read, 22u + 2 * (46 + 5));
}

TEST(ZipArchive, DirectoryFaults) {
  const Bytes good = makeZip({{.name = "a", .content = text("abc")}});
  const std::size_t eocd = good.size() - 22;
  const std::size_t central = eocd - (46 + 1);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"directory beyond the end", [&](Bytes& b) { b[eocd + 16] = 0xF0; },
       "SOG: central directory truncated"},
      {"more entries than headers", [&](Bytes& b) { b[eocd + 10] = 2; },
       "SOG: truncated central header"},
      {"directory at a local header", [&](Bytes& b) { b[eocd + 16] = 0; },
       "SOG: bad central header signature"},
      {"header cut by the end",
       [&](Bytes& b) {
         // An empty directory that starts one byte into the end record.
         for (int i = 0; i < 4; ++i) b[eocd + 12 + i] = 0;
         b[eocd + 16] = static_cast<std::uint8_t>(eocd + 1), b[eocd + 17] = 0;
       },
       "SOG: truncated central header"},
      {"name past the end", [&](Bytes& b) { b[central + 28] = 0xFF; }, "SOG: truncated file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = good;
    c.damage(damaged);
    EXPECT_EQ(failure([&] { SimpleZipArchive a(damaged); }), c.message);
  }

  EXPECT_EQ(failure([] { SimpleZipArchive a(makeZip({{.name = "", .content = text("x")}})); }),
            "SOG: invalid utf8 file name");
  for (const std::string& bad : {std::string("\xC0\xAF"), std::string("a\xED\xA0\x80"),
                                std::string("\xF4\x90\x80\x80"), std::string("\xE2\x82")}) {
    EXPECT_EQ(failure([&] { SimpleZipArchive a(makeZip({{.name = bad, .content = text("x")}})); }),
              "SOG: invalid utf8 file name");
  }
  EXPECT_NO_THROW(SimpleZipArchive(makeZip({{.name = "caf\xC3\xA9/\xF0\x9F\x98\x80", .content = {}}})));
}

TEST(ZipArchive, LaterDuplicateWinsAndLocalLengthsPlaceTheData) {
  const Bytes zip =
      makeZip({{.name = "same", .content = text("first")},
               {.name = "same", .content = text("second"), .method = 0},
               {.name = "odd", .content = text("payload"), .method = 0,
                .localName = "a-much-longer-local-name", .localExtra = Bytes(9, 0xEE)}});
  const SimpleZipArchive archive(zip);
  EXPECT_EQ(archive.readEntry("same"), text("second"));
  EXPECT_EQ(archive.readEntry("odd"), text("payload"));
}

TEST(ZipArchive, EntryFaults) {
  const Bytes content = patternBytes(5000);
  const Bytes deflated = ziptest::rawDeflate(content);
  struct Case {
    const char* what;
    Entry entry;
    const char* message;
  };
  const Case cases[] = {
      {"stored, declared longer", {.name = "e", .content = content, .method = 0, .declaredSize = 5001},
       "SOG: zip entry 'e' is stored in 5000 bytes but declares 5001"},
      {"deflated, declared longer", {.name = "e", .content = content, .declaredSize = 5001},
       "SOG: zip entry 'e' does not inflate to the 4.88 KiB it declares"},
      {"deflated, declared shorter", {.name = "e", .content = content, .declaredSize = 4999},
       "SOG: zip entry 'e' does not inflate to the 4.88 KiB it declares"},
      {"deflated, declared empty", {.name = "e", .content = content, .declaredSize = 0},
       "SOG: zip entry 'e' does not inflate to the 0 bytes it declares"},
      {"deflated, wrong CRC", {.name = "e", .content = content, .declaredCrc = 1234},
       "SOG: zip entry 'e' is damaged: its bytes do not match its CRC-32"},
      {"stored, wrong CRC", {.name = "e", .content = content, .method = 0, .declaredCrc = 1234},
       "SOG: zip entry 'e' is damaged: its bytes do not match its CRC-32"},
      {"stream cut short",
       {.name = "e", .content = content, .payload = Bytes(deflated.begin(), deflated.begin() + 40)},
       "SOG: zip entry 'e' is cut short: its deflate stream breaks off before its last block"},
      {"not a deflate stream", {.name = "e", .content = content, .payload = Bytes(64, 0xFF)},
       "SOG: zip entry 'e' is damaged: its deflate stream cannot be inflated (zlib -3)"},
      {"bzip2", {.name = "e", .content = content, .method = 12},
       "SOG: unsupported zip compression method 12 of entry 'e'"},
      {"empty deflated entry with a size", {.name = "e", .content = content, .payload = Bytes{}},
       "SOG: zip entry 'e' does not inflate to the 4.88 KiB it declares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes zip = makeZip({c.entry});
    EXPECT_EQ(failure([&] { SimpleZipArchive(zip).readEntry("e"); }), c.message);
  }

  const SimpleZipArchive archive(makeZip({{.name = "e", .content = content}}));
  const auto unsupported = [&] {
    try {
      SimpleZipArchive(makeZip({{.name = "e", .content = content, .method = 12}})).readEntry("e");
    } catch (const SOGError& e) {
      return e.kind() == SOGError::Kind::unsupported && e.text() == "zip compression method 12 of entry 'e'";
    }
    return false;
  };
  EXPECT_TRUE(unsupported());
  EXPECT_EQ(failure([&] { archive.readEntry("other"); }), "SOG: missing zip entry 'other'");
  EXPECT_EQ(SimpleZipArchive(makeZip({{.name = "z", .content = {}, .payload = Bytes{}}}))
                .readEntry("z"),
            Bytes{});
}

TEST(ZipArchive, LocalHeaderFaults) {
  const Bytes good = makeZip({{.name = "e", .content = text("abcdef"), .method = 0}});
  Bytes badSignature = good;
  badSignature[0] = 'X';
  EXPECT_EQ(failure([&] { SimpleZipArchive(badSignature).readEntry("e"); }),
            "SOG: zip entry 'e' has no local header where the directory places it");
  // The local header's name length sends the data past the end.
  Bytes longName = good;
  longName[26] = 0xFF, longName[27] = 0xFF;
  EXPECT_EQ(failure([&] { SimpleZipArchive(longName).readEntry("e"); }),
            "SOG: zip entry 'e' is cut short: its 6 bytes of data run past the end of the archive");
  // A central header pointing at the directory's tail leaves no room for a local header.
  Bytes farOffset = good;
  const std::size_t central = good.size() - 22 - (46 + 1);
  farOffset[central + 42] = static_cast<std::uint8_t>(good.size() - 20);
  EXPECT_EQ(failure([&] { SimpleZipArchive(farOffset).readEntry("e"); }),
            "SOG: zip entry 'e' is cut short: its local header lies past the end of the archive");
}

TEST(ZipArchive, InflateReservesNoMoreThanDeflateCanReach) {
  // A 20-byte stream declaring 4 GiB fails on its size without reserving the declared size.
  const Bytes tiny = ziptest::rawDeflate(text("tiny"));
  const auto before = tiny.size();
  EXPECT_EQ(failure([&] { inflateZipEntry(tiny, 0xFFFFFFFFll); }),
            "SOG: zip entry does not inflate to the 4 GiB it declares");
  EXPECT_LT(before, 64u);
  // A highly compressible payload near deflate's best ratio still inflates in full.
  const Bytes zeros(3 << 20, 0);
  const Bytes packed = ziptest::rawDeflate(zeros);
  EXPECT_EQ(inflateZipEntry(packed, static_cast<std::int64_t>(zeros.size())), zeros);
  // Trailing bytes after the stream's end are ignored.
  Bytes trailing = ziptest::rawDeflate(text("abc"));
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_EQ(inflateZipEntry(trailing, 3), text("abc"));
}

// Everything an archive says: each entry by name with its bytes or its error.
std::string contents(const SimpleZipArchive& archive) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : archive.entriesByName) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    out += name + ": ";
    try {
      const Bytes bytes = archive.readEntry(name);
      out.append(bytes.begin(), bytes.end());
    } catch (const SOGError& e) {
      out += e.what();
    }
    out += "\n";
  }
  return out;
}

template <typename Open>
std::string contentsOrError(Open open) {
  try {
    return contents(open());
  } catch (const SOGError& e) {
    return e.what();
  }
}

// An archive read from a file (its directory, then each entry as it is read) says what the same
// bytes say in memory, however they are damaged: the same entries with the same bytes, or the
// same error.
TEST(ZipArchive, AFileReadsAsTheSameBytesInMemory) {
  std::ifstream fixture(std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats/scene.sog", std::ios::binary);
  const std::vector<Bytes> archives = {
      Bytes(std::istreambuf_iterator<char>(fixture), {}),
      makeZip({{.name = "a/stored.bin", .content = text("hello"), .method = 0},
               {.name = "big.bin", .content = patternBytes(70000)},
               {.name = "odd", .content = text("payload"), .method = 0, .localName = "longer-local",
                .localExtra = Bytes(9, 0xEE)}},
              {.comment = "a comment"}),
  };
  base::testing::TemporaryFolder folder;
  const std::string path = (folder.path() / "scene.sog").string();
  std::mt19937 rng(7);
  for (const Bytes& original : archives) {
    ASSERT_GT(original.size(), 100u);
    std::vector<Bytes> variants{original};
    for (int m = 0; m < 300; ++m) {
      Bytes mutant = original;
      // Half the damage lands in the directory and end record, where the offsets live.
      const std::size_t tail = std::min<std::size_t>(original.size(), 200);
      const std::size_t at = (rng() & 1) ? original.size() - 1 - rng() % tail : rng() % original.size();
      mutant[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      variants.push_back(std::move(mutant));
    }
    for (int cut = 0; cut < 40; ++cut) {
      variants.emplace_back(original.begin(), original.begin() + original.size() * cut / 40);
    }
    for (const Bytes& bytes : variants) {
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      const OpenedFile file(path);
      const std::string fromMemory = contentsOrError([&] { return SimpleZipArchive(bytes); });
      std::string fromFile = contentsOrError([&] { return SimpleZipArchive(file); });
      // The file's refusals name it where the bytes' say "the file".
      if (fromFile.starts_with("SOG: scene.sog ")) fromFile.replace(5, 9, "the file");
      ASSERT_EQ(fromFile, fromMemory);
    }
  }
}

}  // namespace
}  // namespace nimbrel
