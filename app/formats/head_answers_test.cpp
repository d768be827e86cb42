// Every splat file's head answers through one contract: a prefix of the file answers as the whole
// file does or asks for more of it, a reader fed what it asks for comes to the whole file's answer,
// and a head found near its format's bound is taken while one past it is refused by name.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/formats/file_bytes.h"
#include "app/formats/ply_decode_params.h"
#include "app/formats/ply_header.h"
#include "app/formats/reader_bombs_test_support.h"
#include "app/formats/spz.h"
#include "app/splat/spz_test_support.h"
#include "platform/head-read/head_answer_test_support.h"

namespace nimbrel {
namespace {

using headread::testing::asText;
using headread::testing::TextAnswer;
using spztest::Bytes;

std::string stringOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

constexpr std::size_t kRows = 2 * 14 * 4;

TextAnswer plyHeader(headread::HeadSource& file) {
  return asText(plyHeaderExtent(file), [](std::uint64_t end) { return "header through " + std::to_string(end); });
}

TextAnswer plyDeclared(headread::HeadSource& file) {
  return asText(plyDeclaredBytes(file), [](std::uint64_t end) { return "declares " + std::to_string(end); });
}

TextAnswer spzHead(headread::HeadSource& file) {
  return asText(readSPZHead(file), [](const SPZDeclaredSize& size) {
    return "points " + std::to_string(size.points) + " degree " + std::to_string(size.shDegree) + " inflated " +
           std::to_string(size.inflatedBytes);
  });
}

// Two splats of 14 floats behind a header with a comment of `comment` bytes.
std::string plyWithComment(std::size_t comment, const char* lineEnd = "\n") {
  std::string header = "ply\nformat binary_little_endian 1.0\ncomment " + std::string(comment, 'c') + "\nelement vertex 2\n";
  for (const char* name : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
                           "rot_0", "rot_1", "rot_2", "rot_3"}) {
    header += std::string("property float ") + name + "\n";
  }
  return header + "end_header" + lineEnd + std::string(kRows, '\x3f');
}

// Splats whose bytes differ from splat to splat, so deflate keeps them near their size.
Bytes spzSplats(std::uint32_t version, std::uint32_t n, std::uint8_t degree) {
  Bytes data = spztest::header(version, n, degree);
  const SPZSectionBytes s = spzSectionBytesPerSplat(version, spzCoefficientsForDegree(degree));
  const std::uint64_t perSplat = s.positions + s.alphas + s.colors + s.scales + s.rotations + s.sh;
  for (std::uint64_t i = 0; i < n * perSplat; ++i) data.push_back(static_cast<std::uint8_t>((i * 7 + i / 5) % 251));
  return data;
}

// A gzip stream whose header carries a name of `nameBytes`: the deflate blocks, and the SPZ header
// with them, start only after it.
Bytes gzipNamed(const Bytes& data, std::size_t nameBytes) {
  Bytes wrapped = spztest::gzip(data);
  wrapped[3] |= 0x08;  // FNAME
  Bytes name(nameBytes, 'n');
  name.push_back(0);
  wrapped.insert(wrapped.begin() + 10, name.begin(), name.end());
  return wrapped;
}

TEST(SplatFileHeads, APrefixAnswersAsTheWholeFileOrAsksForMore) {
  const std::string small = plyWithComment(10);
  const std::string crlf = plyWithComment(10, "\r\n");
  const std::string twoMiB = plyWithComment(std::size_t{2} << 20);
  const std::string pastBound = plyWithComment(headread::kMostHeadReadBytes);
  const Bytes named = gzipNamed(spzSplats(2, 10, 0), 100);
  const struct {
    const char* name;
    std::string bytes;
    std::function<TextAnswer(headread::HeadSource&)> read;
    std::string whole;
    std::vector<std::uint64_t> cuts;
  } cases[] = {
      {"a small PLY header", small, plyHeader, "header through " + std::to_string(small.size() - kRows), {}},
      // Cut right after its CR: the prefix cannot tell whether the line ends there.
      {"a CR LF PLY header", crlf, plyHeader, "header through " + std::to_string(crlf.size() - kRows),
       {crlf.size() - kRows - 1}},
      {"a 2 MiB PLY header", twoMiB, plyHeader, "header through " + std::to_string(twoMiB.size() - kRows), {}},
      {"a PLY header past the bound", pastBound, plyHeader, "refused: Missing 'end_header' within the first 16 MiB",
       {}},
      {"a PLY file with no header end", "ply\ncomment " + std::string(3 << 20, 'c') + "\n", plyHeader,
       "refused: Missing 'end_header'", {}},
      {"a PLY file's rows", small, plyDeclared, "declares " + std::to_string(small.size()), {}},
      {"200,000 SPZ splats", stringOf(spztest::gzip(spzSplats(3, 200'000, 0))), spzHead,
       "points 200000 degree 0 inflated " + std::to_string(16 + 200'000ull * 20), {}},
      {"an SPZ behind a 200 KB gzip name", stringOf(gzipNamed(spzSplats(2, 1000, 1), 200'000)), spzHead,
       "points 1000 degree 1 inflated " + std::to_string(16 + 1000ull * (9 + 1 + 3 + 3 + 3 + 9)), {}},
      {"ten million zero SPZ splats", stringOf(bombs::zeroSPZ(10'000'000, 3)), spzHead,
       "points 10000000 degree 3 inflated " + std::to_string(16 + 10'000'000ull * 64), {}},
      {"an SPZ behind a gzip name past the bound", stringOf(gzipNamed(spzSplats(2, 10, 0), 17 << 20)), spzHead,
       "refused: no SPZ header inflates from the first 16 MiB of the file", {}},
      {"a foreign header in gzip", stringOf(spztest::gzip(Bytes{'N', 'O', 'P', 'E', 2, 0, 0, 0, 1, 0, 0, 0, 0, 12, 0, 0})),
       spzHead, "refused: Bad magic: 0x45504f4e", {}},
      {"no gzip stream", std::string(100'000, '\7'), spzHead, "refused: not an SPZ file: it does not start with a gzip or zlib stream", {}},
      {"a gzip stream cut inside its name", stringOf(named).substr(0, 50), spzHead,
       "refused: SPZ file is cut short: its gzip stream breaks off before its end", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headread::testing::expectPrefixesAnswerAsWhole(c.bytes, c.read, c.cuts), c.whole);
  }
}

// A head read from the file costs the prefix the growth reaches past its end, never the bound: a
// PLY header of 2 MiB is read in 1, 2, then 4 MiB, an SPZ header 100 KB in in 64, then 128 KiB.
TEST(SplatFileHeads, AHeadCostsThePrefixItsEndLiesIn) {
  const std::string twoMiB = plyWithComment(std::size_t{2} << 20) + std::string(std::size_t{20} << 20, '\0');
  const std::string spz = stringOf(gzipNamed(spzSplats(3, 200'000, 0), 100'000)) + std::string(std::size_t{1} << 20, '\0');
  const struct {
    const char* name;
    std::string bytes;
    std::function<TextAnswer(headread::HeadSource&)> read;
    std::uint64_t bytesRead;
  } cases[] = {
      {"a 2 MiB PLY header", twoMiB, plyHeader, std::uint64_t{4} << 20},
      {"an SPZ header behind a 100 KB gzip name", spz, spzHead, 2 * kSPZHeadBounds.firstRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    headread::MemoryHeadSource whole(c.bytes);
    headread::testing::CountingSource counted(whole);
    EXPECT_EQ(c.read(counted).kind, TextAnswer::Kind::value);
    EXPECT_EQ(counted.bytesRead, c.bytesRead);
  }
}

}  // namespace
}  // namespace nimbrel
