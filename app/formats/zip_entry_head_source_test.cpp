#include "app/formats/zip_entry_head_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/base/test_support.h"
#include "app/formats/image_entry_metadata.h"
#include "app/formats/zip_test_support.h"
#include "platform/head-read/head_answer_test_support.h"
#include "platform/image-decode/budget_wait_test_support.h"

namespace nimbrel {
namespace {

using imagedecode::testing::bytesReadByThisThread;
using ziptest::Bytes;

void appendBE(Bytes& to, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) to.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A PNG's chunks, each of its length in bytes that deflate keeps near their size.
Bytes png(const std::vector<std::pair<std::string, std::uint32_t>>& chunks) {
  Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::uint32_t state = 7;
  for (const auto& [type, length] : chunks) {
    appendBE(b, length);
    b.insert(b.end(), type.begin(), type.end());
    for (std::uint32_t i = 0; i < length + 4; ++i) {
      state = state * 1664525u + 1013904223u;
      b.push_back(static_cast<std::uint8_t>(state >> 24));
    }
  }
  return b;
}

ziptest::Entry entryOf(const std::string& name, const Bytes& content, std::uint16_t method) {
  ziptest::Entry entry;
  entry.name = name;
  entry.content = content;
  entry.method = method;
  return entry;
}

// An image entry's head read from an archive in a file costs what the head takes, not the entry:
// a stored entry is read where its chunk headers lie, past a profile of megabytes; a compressed one
// is inflated from its start only as far as its header, whatever follows it, each byte once.
TEST(ZipEntryHeadSource, AnEntrysHeadCostsItsHeaderNotTheEntry) {
  constexpr std::uint32_t MiB = 1 << 20;
  const Bytes profiled = png({{"IHDR", 13}, {"iCCP", 3 * MiB}, {"IDAT", 50}});
  const Bytes long_ = png({{"IHDR", 13}, {"iCCP", 100}, {"IDAT", 8 * MiB}});
  std::vector<std::pair<std::string, std::uint32_t>> texts{{"IHDR", 13}};
  for (int i = 0; i < 30; ++i) texts.emplace_back("tEXt", 100'000);
  texts.emplace_back("IDAT", 50);
  const Bytes texted = png(texts);
  const struct {
    const char* name;
    ziptest::Entry entry;
    std::uint64_t metadata;
    std::uint64_t mostRead;
  } cases[] = {
      {"a stored profile of 3 MiB", entryOf("a.png", profiled, 0), 3 * MiB + 12, 4096},
      {"8 MiB of pixels compressed", entryOf("b.png", long_, 8), 100 + 12, 256 * 1024},
      // Inflated through once, on from where each read stopped: never from the start again.
      {"a compressed profile of 3 MiB", entryOf("c.png", profiled, 8), 3 * MiB + 12, 3 * MiB + 256 * 1024},
      {"30 compressed text chunks of 100 kB, walked one after another", entryOf("d.png", texted, 8),
       30 * (100'000 + 12), 3'000'000 + 256 * 1024},
  };
  base::testing::TemporaryFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder.path() / "scene.sog").string();
    const Bytes zip = ziptest::makeZip({c.entry});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    const OpenedFile file(path);
    const SimpleZipArchive archive(file);
    ZipEntryHeadSource entry(archive, c.entry.name, 64 * 1024);
    EXPECT_EQ(entry.fileBytes(), c.entry.content.size());
    const std::uint64_t before = bytesReadByThisThread();
    const headread::HeadAnswer<std::uint64_t> walked = answerImageMetadata(entry);
    const std::uint64_t read = bytesReadByThisThread() - before;
    ASSERT_EQ(walked.kind, headread::HeadAnswer<std::uint64_t>::Kind::value) << walked.reason;
    EXPECT_EQ(walked.value, c.metadata);
    EXPECT_LE(read, c.mostRead);
  }
}

// What the source gives is the entry's bytes wherever they are read from, stored or compressed,
// and nothing past its end.
TEST(ZipEntryHeadSource, GivesTheEntrysBytesWhereverTheyAreRead) {
  const Bytes content = png({{"IHDR", 13}, {"IDAT", 200'000}});
  for (const std::uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    const Bytes zip = ziptest::makeZip({entryOf("x.png", content, method)});
    const SimpleZipArchive archive(zip);
    ZipEntryHeadSource entry(archive, "x.png", 64 * 1024);
    for (const std::uint64_t offset : {std::uint64_t{150'000}, std::uint64_t{10}, content.size() - 5}) {
      std::string out(16, '\0');
      const std::size_t got = entry.read(offset, out);
      EXPECT_EQ(got, std::min<std::uint64_t>(16, content.size() - offset)) << offset;
      EXPECT_EQ(out.substr(0, got), std::string(content.begin() + offset, content.begin() + offset + got)) << offset;
    }
    std::string past(4, '\0');
    EXPECT_EQ(entry.read(content.size(), past), 0u);
  }
}

}  // namespace
}  // namespace nimbrel
