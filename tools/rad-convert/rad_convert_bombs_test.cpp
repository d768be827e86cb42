// rad-convert on small files that announce gigabytes, under the address-space limit a user may
// set (ulimit -v 4000000): the conversion ends with an error and status 1, leaves no output and
// stays far below the limit, instead of dying inside the OpenCL driver or failing for memory
// after minutes of work. And on files of gigabytes whose headers declare a few bytes: they cost
// what they declare.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/formats/reader_bombs_test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

struct Conversion {
  int status = -1;  // exit status, -1 for a signal
  long peakMB = 0;
  std::string err;
};

// rad-convert IN OUT under an address-space limit of `limitKB`, its standard error in a file.
Conversion convertUnderLimit(const fs::path& in, const fs::path& out, std::uint64_t limitKB) {
  const fs::path errPath = fs::path(out).replace_extension(".err");
  const std::string program = std::string(NIMBREL_BIN_DIR) + "/rad-convert";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{limitKB * 1024, limitKB * 1024};
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_WRONLY);
    if (::setrlimit(RLIMIT_AS, &limit) != 0 || err < 0 || null < 0) ::_exit(126);
    ::dup2(err, 2);
    ::dup2(null, 1);
    ::execl(program.c_str(), program.c_str(), in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Conversion run;
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakMB = usage.ru_maxrss / 1024;
  std::ifstream file(errPath);
  run.err.assign(std::istreambuf_iterator<char>(file), {});
  return run;
}

class RadConvertBombs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("rad-convert-bombs-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir / name;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path dir;
};

TEST_F(RadConvertBombs, EndWithAnErrorUnderAFourGigabyteAddressSpace) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      // About 1 MB of gzip: 50 million splats of degree 0, all zeros (1 GB inflated, and the
      // GPU road's buffers several GB more).
      {"zeros.spz", bombs::zeroSPZ(50'000'000, 0), "Not enough memory to convert 50000000 splats"},
      // 10 million splats of degree 3 in about 620 KB.
      {"zeros-sh3.spz", bombs::zeroSPZ(10'000'000, 3), "Not enough memory to convert 10000000 splats"},
      // 2^26 splats over solid 11585 x 11585 images of a few bytes each: refused for what it
      // claims, as every other reader of the file refuses it, before any memory is weighed.
      {"pixels.sog", bombs::solidSOG(std::int64_t{1} << 26, 11585, true),
       "cannot hold the 67108864 splats the file declares"},
      // About 1 MB whose meta.json inflates to 1,000 MiB of white space: refused from the directory.
      {"padded-meta.sog", bombs::solidSOG(32, 8, false, std::uint64_t{1000} << 20),
       "zip entry 'meta.json' too large: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out.rad";
    const Conversion run = convertUnderLimit(write(c.name, c.bytes), out, 4'000'000);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_LT(run.peakMB, 1024);
  }
}

// Files of gigabytes that hold what their sizes or headers declare (sparse: zeros), tens of
// millions of splats: weighed from the header before either road and refused at once, with the
// count, instead of growing until the kernel ends the process.
TEST_F(RadConvertBombs, ScenesOfMillionsBeyondTheMemoryAreRefusedFromTheirHeaders) {
  const bombs::DeclaredFile compressed = bombs::compressedPLYDeclaring(93'000'000);
  const struct {
    const char* name;
    std::vector<bombs::Piece> pieces;
    std::uint64_t size;
    const char* message;
  } cases[] = {
      {"sparse.splat", {}, std::uint64_t{47'000'000} * 32, "Not enough memory to convert 47000000 splats: about "},
      {"sparse.compressed.ply", {{0, compressed.header}}, compressed.size,
       "Not enough memory to convert 93000000 splats: about "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name, out = dir / "out.rad";
    bombs::writeSparseFile(in, c.pieces, c.size);
    const Conversion run = convertUnderLimit(in, out, 4'000'000);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_LT(run.peakMB, 1024);
    fs::remove(in);
  }
}

bombs::Bytes fileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Files of gigabytes (sparse: a hole, no disk) whose headers declare a few bytes: the conversion
// reads the header, then what it declares, and ends as it ends for the same header with a short
// tail (converted, or the same error), far below the limit the file exceeds.
TEST_F(RadConvertBombs, AHeaderDeclaringLittleCostsLittleWhateverTheFileSize) {
  const fs::path formats = fs::path(NIMBREL_SOURCE_DIR) / "testdata" / "formats";
  bombs::Bytes rad = fileBytes(fs::path(NIMBREL_SOURCE_DIR) / "testdata" / "rad" / "scene-sh0.rad");
  const std::uint32_t metadata = rad[4] | rad[5] << 8 | rad[6] << 16 | static_cast<std::uint32_t>(rad[7]) << 24;
  rad[(metadata + 15) & ~7u] ^= 0xFF;  // the first chunk's magic
  const std::uint64_t kSOGDirectoryAt = 4'200'000'000;  // zip offsets have 32 bits
  const struct {
    const char* name;
    std::vector<bombs::Piece> pieces;
    const char* message;  // none: converted
  } cases[] = {
      {"no-property.ply", {{0, bombs::plyHeaderWithoutProperties()}}, "PLY vertex element/properties are missing."},
      {"scene.ply", {{0, fileBytes(formats / "scene.ply")}}, nullptr},
      {"big.compressed.ply", {{0, fileBytes(formats / "big.compressed.ply")}}, nullptr},
      {"scene-l1.ksplat", {{0, fileBytes(formats / "scene-l1.ksplat")}},
       "KSplat section sizes do not match the compression level."},
      {"scene.sog", bombs::zipWithHoleBeforeDirectory(fileBytes(formats / "scene.sog"), kSOGDirectoryAt), nullptr},
      {"damaged-chunk.rad", {{0, rad}}, "RAD: expected RADC chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.name, out = dir / "out.rad";
    // A zip ends with its directory; every other file with the hole.
    const bool zip = fs::path(c.name).extension() == ".sog";
    const bombs::Piece& last = c.pieces.back();
    bombs::writeSparseFile(in, c.pieces, zip ? last.offset + last.bytes.size() : bombs::kSparseFileBytes);
    const Conversion run = convertUnderLimit(in, out, 4'000'000);
    EXPECT_EQ(run.status, c.message ? 1 : 0) << run.err;
    if (c.message) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(fs::exists(out), c.message == nullptr);
    EXPECT_LT(run.peakMB, 1024);
    fs::remove(in);
    fs::remove(out);
  }
}

}  // namespace
}  // namespace nimbrel
