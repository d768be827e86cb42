#include "tools/splat-dump/splat_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/formats/dot_splat_record.h"
#include "app/formats/file_bytes.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/formats/profiled_sog_test_support.h"
#include "app/formats/reader_bombs_test_support.h"
#include "app/rad/rad_test_file.h"
#include "app/rad/test_http_server.h"
#include "platform/image-decode/budget_wait_test_support.h"

namespace nimbrel {
namespace {

std::string fixture(const std::string& name) {
  return std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats/" + name;
}

struct Dump {
  int status;
  std::string out;
  std::string err;
};

Dump dump(const std::string& path, std::int64_t rows = 2) {
  std::ostringstream out, err;
  const int status = runSplatDump({path, rows}, out, err);
  return {status, out.str(), err.str()};
}

TEST(SplatDump, SPZShowsHeaderCountAndRows) {
  const Dump d = dump(fixture("scene-v3.spz"));
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("kind: spz (1)\n"), std::string::npos);
  EXPECT_NE(d.out.find("version: 3\nfractionalBits: 12\nflags: 0\n"), std::string::npos);
  EXPECT_NE(d.out.find("shDegree: 3\n"), std::string::npos);
  EXPECT_NE(d.out.find("splats: 32\n"), std::string::npos);
  // Header row plus two rows; the first row starts with the first splat's position.
  EXPECT_NE(d.out.find("\n-7.671875,-7.734375,0.6875,"), std::string::npos);
  const auto csvStart = d.out.find("x,y,z,");
  ASSERT_NE(csvStart, std::string::npos);
  EXPECT_EQ(std::count(d.out.begin() + csvStart, d.out.end(), '\n'), 3);
}

// The dump in a child process: its exit status and its peak resident memory in MB.
std::pair<int, long> dumpInChild(const std::string& path, std::int64_t rows) {
  const pid_t child = fork();
  if (child == 0) {
    std::ostringstream out, err;
    const int status = runSplatDump({path, rows}, out, err);
    const bool shown = out.str().find("x,y,z,") != std::string::npos;
    _exit(status == 0 && shown ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return {-1, 0};
  return {WEXITSTATUS(status), usage.ru_maxrss / 1024};
}

// A file of this process in the temporary folder: test runs side by side on one machine (several
// clones' suites) never write or remove each other's files.
std::filesystem::path tempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name);
}

std::string writeTemp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const auto path = tempPath(name);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

TEST(SplatDump, BombsCostWhatTheRowsShownNeed) {
  // 10 million SPZ splats of degree 3 in zeros (640 MB inflated): one row. A SOG of 2^26 splats
  // over five solid 8192 x 8192 images (268 MB each decoded) is refused from its header and
  // sizes: its images are decoded whole whatever the rows shown, and cannot hold its splats.
  const std::string spz = writeTemp("zeros.spz", bombs::zeroSPZ(10'000'000, 3));
  const std::string sog = writeTemp("pixels.sog", bombs::solidSOG(std::int64_t{1} << 26, 8192, true));
  const Dump spzDump = dump(spz, 1);
  EXPECT_EQ(spzDump.status, 0) << spzDump.err;
  EXPECT_NE(spzDump.out.find("inflatedBytes: 640000016\nversion: 2\n"), std::string::npos) << spzDump.out;
  EXPECT_NE(spzDump.out.find("shDegree: 3\nantialiased: false\nsplats: 10000000\n"), std::string::npos);
  const Dump sogDump = dump(sog, 1);
  EXPECT_EQ(sogDump.status, 1) << sogDump.err;
  EXPECT_NE(sogDump.err.find(" cannot hold the 67108864 splats the file declares"), std::string::npos) << sogDump.err;
  for (const auto& [path, refused] : {std::pair{spz, false}, std::pair{sog, true}}) {
    const auto [status, peakMB] = dumpInChild(path, 1);
    EXPECT_EQ(status, refused ? 1 : 0) << path;
    EXPECT_LT(peakMB, 300) << path;
  }
  std::filesystem::remove(spz);
  std::filesystem::remove(sog);
}

#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBREL_ADDRESS_SANITIZER 1
#endif
#endif

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LimitedDump {
  int status = -1;  // -1 for a signal
  std::string out, err;
  long peakMB = 0;
};

// The dump of one row in a child whose address space is what it holds plus 1 GiB, so a reader that
// takes the file whole fails there; under the address sanitizer, whose shadow memory fits no such
// limit, the child runs without one and only its peak resident memory tells.
LimitedDump dumpWithinAGigabyte(const std::string& path) {
  const std::string outPath = path + ".out", errPath = path + ".err";
  const pid_t child = fork();
  if (child == 0) {
#ifndef NIMBREL_ADDRESS_SANITIZER
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const std::uint64_t held = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{held + (std::uint64_t{1} << 30), held + (std::uint64_t{1} << 30)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
#endif
    std::ostringstream out, err;
    const int status = runSplatDump({path, 1}, out, err);
    std::ofstream(outPath) << out.str();
    std::ofstream(errPath) << err.str();
    _exit(status);
  }
  LimitedDump run;
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakMB = usage.ru_maxrss / 1024;
  run.out = fileText(outPath);
  run.err = fileText(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return run;
}

// Files of gigabytes (sparse: a hole, no disk) whose headers declare a few bytes: each format's
// dump reads the header, then what it declares, and says what it says of the same header with a
// short tail, the same error or the same rows, within little memory. (The SH sidecar's payload is
// never read; a SOG's hole lies between its entries and its directory.)
TEST(SplatDump, AHeaderDeclaringLittleCostsLittleWhateverTheFileSize) {
  const auto bytesOf = [](const std::string& name) {
    const std::string text = fileText(fixture(name));
    return bombs::Bytes(text.begin(), text.end());
  };
  const std::uint64_t kSOGDirectoryAt = 4'200'000'000;  // zip offsets have 32 bits
  const struct {
    const char* name;
    std::vector<bombs::Piece> pieces;
    int status;
    const char* shown;  // in the standard output, or the whole standard error when status is 1
  } cases[] = {
      {"no-property.ply", {{0, bombs::plyHeaderWithoutProperties()}}, 1, "error: Missing required property: x\n"},
      {"scene.ply", {{0, bytesOf("scene.ply")}}, 0, "splats: 32\nx,y,z,"},
      {"big.compressed.ply", {{0, bytesOf("big.compressed.ply")}}, 0, "layout: compressed\n"},
      {"scene-l1.ksplat", {{0, bytesOf("scene-l1.ksplat")}}, 1,
       "error: KSplat: section sizes do not match compression level 1\n"},
      {"scene.sog", bombs::zipWithHoleBeforeDirectory(bytesOf("scene.sog"), kSOGDirectoryAt), 0, "declaredCount: 32\n"},
      {"scene.shbin", {{0, bombs::shSidecarHeader(1)}}, 0, "payloadBytes: 5999999980\nsizeMatchesHeader: false\n"},
  };
  const auto folder = std::filesystem::temp_directory_path() / ("splat-dump-sparse-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder / c.name).string();
    // A zip ends with its directory; every other file with the hole.
    const bool zip = std::string(c.name).ends_with(".sog");
    const bombs::Piece& last = c.pieces.back();
    bombs::writeSparseFile(path, c.pieces, zip ? last.offset + last.bytes.size() : bombs::kSparseFileBytes);
    const LimitedDump run = dumpWithinAGigabyte(path);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.err, c.shown);
    }
    EXPECT_LT(run.peakMB, 512);
  }
  std::filesystem::remove_all(folder);
}

// A SOG whose every image keeps a 2 MiB colour profile before its picture is read once: each
// image's head where it lies, past the profile, then the entry whole for its decode.
TEST(SplatDump, ASOGIsReadOnceWhateverStandsBeforeItsPictures) {
  const std::string scene = fileText(fixture("scene.sog"));
  const bombs::Bytes sog = sogtest::withProfiles(bombs::Bytes(scene.begin(), scene.end()), sogtest::kProfileBytes);
  const std::string path = writeTemp("profiled.sog", sog);
  const std::uint64_t before = imagedecode::testing::bytesReadByThisThread();
  const Dump d = dump(path, 1);
  const std::uint64_t read = imagedecode::testing::bytesReadByThisThread() - before;
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("declaredCount: 32\n"), std::string::npos) << d.out;
  EXPECT_GE(read, sog.size());
  EXPECT_LE(read, sog.size() + sogtest::kHeadBytes);
  std::filesystem::remove(path);
}

// A standard PLY header of the trainer's 62 float properties (SH degree 3) declaring `rows` rows.
bombs::Bytes trainerPLYHeader(std::uint64_t rows) {
  std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(rows) + "\n";
  for (const char* name : {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"}) {
    header += std::string("property float ") + name + "\n";
  }
  for (int i = 0; i < 45; ++i) header += "property float f_rest_" + std::to_string(i) + "\n";
  for (const char* name : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) {
    header += std::string("property float ") + name + "\n";
  }
  header += "end_header\n";
  return {header.begin(), header.end()};
}

// Files of gigabytes that hold what their names or headers declare (sparse: zeros): the first row
// costs a row, not the file, in a child that cannot hold the file.
TEST(SplatDump, OneRowOfAFileOfGigabytesCostsARow) {
  const auto folder = std::filesystem::temp_directory_path() / ("splat-dump-rows-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const bombs::Bytes ply = trainerPLYHeader(6'000'000);
  const struct {
    const char* name;
    std::vector<bombs::Piece> pieces;
    std::uint64_t size;
    const char* shown;
  } cases[] = {
      {"sparse.ply", {{0, ply}}, ply.size() + std::uint64_t{6'000'000} * 248, "splats: 6000000\nx,y,z,"},
      {"sparse.splat", {}, std::uint64_t{47'000'000} * 32, "splats: 47000000\nx,y,z,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder / c.name).string();
    bombs::writeSparseFile(path, c.pieces, c.size);
    const LimitedDump run = dumpWithinAGigabyte(path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin() + static_cast<std::ptrdiff_t>(run.out.find("x,y,z,")), run.out.end(), '\n'), 2);
    EXPECT_LT(run.peakMB, 512);
  }
  std::filesystem::remove_all(folder);
}

// A PLY shorter than the sections its header declares is refused by the dump as by the export's
// reader, in its words, whatever the layout and however few rows are asked for.
TEST(SplatDump, APLYShorterThanItsHeaderDeclaresIsRefusedAsTheExportRefusesIt) {
  const bombs::DeclaredFile compressed = bombs::compressedPLYDeclaring(100'000'000);
  const bombs::Bytes standard = trainerPLYHeader(1000);
  const struct {
    const char* name;
    bombs::Bytes header;
    std::uint64_t size;
  } cases[] = {
      {"declaring-1e8.compressed.ply", compressed.header, compressed.header.size() + 10'000},
      {"declaring-1000.ply", standard, standard.size() + 10 * 248},
  };
  const auto folder = std::filesystem::temp_directory_path() / ("splat-dump-short-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder / c.name).string();
    bombs::writeSparseFile(path, {{0, c.header}}, c.size);
    for (const std::int64_t rows : {0, 1}) {
      const Dump d = dump(path, rows);
      EXPECT_EQ(d.status, 1) << d.out;
      EXPECT_EQ(d.err, "error: the PLY cannot be read: PLY payload is truncated.\n");
    }
    try {
      RADPLYDecoder::decode(FileBytes(path, RADPLYDecoder::declaredBytes).bytes());
      ADD_FAILURE() << "decoded";
    } catch (const RADArtifactError& error) {
      EXPECT_EQ(error.message(), "PLY payload is truncated.");
    }
  }
  std::filesystem::remove_all(folder);
}

// A SOG of about a megabyte whose meta.json inflates to 1,000 MiB is refused from its directory,
// naming the entry, before any of it is inflated.
TEST(SplatDump, AMetaJsonOfAThousandMegabytesIsRefusedUninflated) {
  const std::uint64_t spaces = std::uint64_t{1000} << 20;
  const bombs::Bytes bomb = bombs::solidSOG(32, 8, false, spaces);
  EXPECT_LT(bomb.size(), 1'100'000u);
  const std::string path = writeTemp("padded-meta.sog", bomb);
  const LimitedDump run = dumpWithinAGigabyte(path);
  std::filesystem::remove(path);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err.rfind("error: SOG: zip entry 'meta.json' too large: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(": 1000 MiB, at most 4 MiB\n"), std::string::npos) << run.err;
  EXPECT_LT(run.peakMB, 512);
}

TEST(SplatDump, PLYShowsHeaderFactsOnly) {
  const Dump d = dump(fixture("big.compressed.ply"));
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("kind: ply (2)\nlayout: compressed\n"), std::string::npos);
  EXPECT_NE(d.out.find("chunkCount: 2\n"), std::string::npos);
  EXPECT_NE(d.out.find("splats: 300\n"), std::string::npos);
}

TEST(SplatDump, DotSplatRows) {
  const Dump d = dump(fixture("scene.splat"), 1);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("kind: splat (0)\nsplats: 32\n"), std::string::npos);
  EXPECT_NE(d.out.find("\n-7.671875,-7.734375,0.6875,"), std::string::npos);
}

// Rows with values that are not finite are shown, and the dump fails.
TEST(SplatDump, NonFiniteValuesFailAfterTheRows) {
  std::ifstream in(fixture("scene.splat"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::memcpy(&bytes[0], &nan, 4);
  std::memcpy(&bytes[32 + 16], &inf, 4);
  const auto path = tempPath("splat-dump-non-finite.splat");
  std::ofstream(path, std::ios::binary) << bytes;
  const Dump d = dump(path.string(), 3);
  std::filesystem::remove(path);
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.out.find("\nnan,-7.734375,0.6875,"), std::string::npos) << d.out;
  EXPECT_EQ(d.err, "error: 2 values in the rows shown are not finite\n");
  EXPECT_EQ(dump(fixture("scene.splat"), 3).status, 0);
}

// A file that ends inside a record is refused as cut short, as the viewer and the export refuse it,
// before any row is shown.
TEST(SplatDump, ADotSplatEndingInsideARecordIsRefusedAsCutShort) {
  std::ifstream in(fixture("scene.splat"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(bytes.size() - 20);
  const auto path = tempPath("splat-dump-cut.splat");
  std::ofstream(path, std::ios::binary) << bytes;
  const Dump d = dump(path.string(), 3);
  std::filesystem::remove(path);
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.out.find("x,y,z,"), std::string::npos) << d.out;
  EXPECT_EQ(d.err, "error: " + path.filename().string() + " is cut short: its last record holds 12 of its 32 bytes.\n");
}

// Text named .splat is not shown as rows of a scene.
TEST(SplatDump, TextNamedDotSplatIsRefused) {
  std::string text;
  while (text.size() < 32 * 40) text += "these are words, not splat records; ";
  text.resize(32 * 40);
  const auto path = tempPath("splat-dump-text.splat");
  std::ofstream(path, std::ios::binary) << text;
  const Dump d = dump(path.string(), 3);
  std::filesystem::remove(path);
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.out.find("x,y,z,"), std::string::npos) << d.out;
  EXPECT_EQ(d.err, std::string("error: ") + kNotDotSplatRecords + "\n");
}

// A user's PLY that the readers refuse: the format line under the one rule every reader keeps,
// and the export reader's complaint told of this file, not of a PLY the app generated.
TEST(SplatDump, RefusedPLYsAreToldAsTheUsersFile) {
  std::string scene;
  {
    std::ifstream in(fixture("scene.ply"), std::ios::binary);
    scene.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string format = "format binary_little_endian 1.0";
  ASSERT_NE(scene.find(format), std::string::npos);
  const auto with = [&](const std::string& line) {
    std::string changed = scene;
    changed.replace(changed.find(format), format.size(), line);
    return changed;
  };
  const auto body = scene.find("end_header\n") + 11;
  std::string nonFinite = scene;
  const float nan = std::nanf("");
  std::memcpy(&nonFinite[body], &nan, 4);
  const struct {
    std::string bytes;
    std::string err;
  } cases[] = {
      {with("format binary_little_endian"), "error: format: format binary_little_endian\n"},
      {with("format binary_little_endian 1.1"), "error: format: format binary_little_endian 1.1\n"},
      {with("format ascii 1.0"), "error: Only binary_little_endian supported\n"},
      {nonFinite, "error: the PLY cannot be read: PLY contains non-finite splat values.\n"},
  };
  const auto path = std::filesystem::temp_directory_path() / ("splat-dump-" + std::to_string(::getpid()) + ".ply");
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary) << c.bytes;
    const Dump d = dump(path.string(), 1);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, c.err);
  }
  // Spaces around the words are the header's own business; the words are what count.
  std::ofstream(path, std::ios::binary) << with("format  binary_little_endian 1.0 ");
  EXPECT_EQ(dump(path.string(), 1).status, 0);
  std::filesystem::remove(path);
}

TEST(SplatDump, FailuresAndUsage) {
  const Dump missing = dump(fixture("nothing-here"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u);
  const Dump notSplat = dump(fixture("README.md"));
  EXPECT_EQ(notSplat.status, 1);

  SplatDumpOptions options;
  std::string error;
  const char* good[] = {"splat-dump", "f.spz", "--rows", "5"};
  EXPECT_TRUE(parseSplatDumpArguments(4, good, options, error));
  EXPECT_EQ(options.rows, 5);
  const char* badRows[] = {"splat-dump", "f.spz", "--rows", "-1"};
  EXPECT_FALSE(parseSplatDumpArguments(4, badRows, options, error));
  const char* none[] = {"splat-dump"};
  EXPECT_FALSE(parseSplatDumpArguments(1, none, options, error));
}

// A FIFO with no writer under every name the dump reads by: each is refused at once (a plain open
// would wait for a writer, and this test would hang instead of failing).
TEST(SplatDump, FifoIsRefusedWithoutWaiting) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("splat-dump-fifo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (const char* name : {"f.ply", "f.spz", "f.splat", "f.sog", "f.ksplat", "f.rad", "f.shbin", "f"}) {
    const std::filesystem::path path = folder / name;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    const Dump d = dump(path.string());
    EXPECT_EQ(d.status, 1) << name;
    EXPECT_NE(d.err.find("not a regular file"), std::string::npos) << name << ": " << d.err;
  }
  std::filesystem::remove_all(folder);
}

TEST(SplatDump, SOGShowsEntriesCountAndRows) {
  const Dump d = dump(fixture("scene.sog"), 1);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("kind: sog (3)\nentries: means_l.webp means_u.webp meta.json quats.webp"),
            std::string::npos);
  EXPECT_NE(d.out.find("declaredCount: 32\nshDegree: 3\n"), std::string::npos);
  const auto csvStart = d.out.find("x,y,z,");
  ASSERT_NE(csvStart, std::string::npos);
  EXPECT_EQ(std::count(d.out.begin() + csvStart, d.out.end(), '\n'), 2);
}

TEST(SplatDump, KSplatShowsHeaderAndPackedRows) {
  const Dump d = dump(fixture("scene-l1.ksplat"), 2);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("kind: ksplat (4)\nversion: 0.1\ncompressionLevel: 1\nsections: 2\n"
                       "shBounds: -1.5 1.5\nsplats: 32\nshDegree: 3\n"),
            std::string::npos);
  EXPECT_NE(d.out.find("\n-7.67"), std::string::npos);
}

TEST(SplatDump, SHSidecarHeader) {
  const auto path = tempPath("splat-dump-test.shbin");
  {
    std::ofstream file(path, std::ios::binary);
    const std::uint32_t header[5] = {0x53484231u, 1, 1, 2, 3};
    file.write(reinterpret_cast<const char*>(header), sizeof header);
    file.write(std::string(2 * 3 * 6, '\0').data(), 2 * 3 * 6);
  }
  const Dump d = dump(path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("magic: 0x53484231\nversion: 1\nshDegree: 1\npointCount: 2\n"
                       "coefficientsPerPoint: 3\npayloadBytes: 36\nsizeMatchesHeader: true\n"),
            std::string::npos);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST(SplatDump, RADShowsHeaderFactsAndDecodedRows) {
  const Dump d = dump(std::string(NIMBREL_SOURCE_DIR) + "/testdata/rad/scene-sh3.rad", 3);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("kind: rad (5)\nversion: 1\ntype: gsplat\nlodTree: true\nchunks: 1\n"),
            std::string::npos) << d.out;
  EXPECT_NE(d.out.find("shDegree: 3\nx,y,z,"), std::string::npos);
  EXPECT_NE(d.out.find(",child_count,child_start,sh_0_r,"), std::string::npos);
  const auto csv = d.out.find("x,y,z,");
  // The root first: it has children, so its child count column is not 0.
  EXPECT_EQ(std::count(d.out.begin() + csv, d.out.end(), '\n'), 4);
}

// A RAD cut after its first chunk still reads that chunk whole, but the file lacks what its header
// lists: refused before any row, as rad-convert refuses it.
TEST(SplatDump, RADCutShortIsRefused) {
  const std::vector<std::uint8_t> whole = assembleRADFile(makeTestFile(makeTestSplats(200, 0, false, 7), 50));
  const std::string wholePath = writeTemp("four-chunks.rad", whole);
  const Dump full = dump(wholePath, 3);
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.out.find("chunks: 4\n"), std::string::npos) << full.out;

  const std::size_t half = whole.size() / 2;
  const std::string cutPath =
      writeTemp("four-chunks-cut.rad", std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(half)));
  const Dump cut = dump(cutPath, 3);
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "error: the file is cut short: its header declares " + std::to_string(whole.size()) +
                         " bytes, the file holds " + std::to_string(half) + "\n");
  EXPECT_EQ(cut.out.find("x,y,z,"), std::string::npos) << cut.out;
  std::filesystem::remove(wholePath);
  std::filesystem::remove(cutPath);
}

// A RAD behind an http URL reads as the same file does on disk; a server whose bodies never end
// fails the dump instead of growing it. No validators are sent, so nothing goes to a disk cache.
TEST(SplatDump, RADFromAURL) {
  std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/testdata/rad/scene-sh3.rad", std::ios::binary);
  const std::string rad((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::atomic<bool> endless{false};
  TestHttpServer server([&](const TestHttpRequest& r) {
    TestHttpReply reply = serveRange(rad, r, "");
    if (endless && r.method == "GET") {
      reply.sendContentLength = false;
      reply.tail = [](const std::function<bool(const std::string&)>& send) {
        const std::string block(64 << 10, 'x');
        for (int i = 0; i < 1024 && send(block); ++i) {
        }
      };
    }
    return reply;
  });
  const Dump local = dump(std::string(NIMBREL_SOURCE_DIR) + "/testdata/rad/scene-sh3.rad", 3);
  const Dump remote = dump(server.url("/scene.rad"), 3);
  EXPECT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(remote.out.substr(remote.out.find("kind:")), local.out.substr(local.out.find("kind:")));

  endless = true;
  const Dump cut = dump(server.url("/scene.rad"), 3);
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("HTTP: the response body is longer than the "), std::string::npos) << cut.err;
}

TEST(SplatDump, StandardPLYRowsThroughTheExportReader) {
  const Dump d = dump(fixture("scene.ply"), 2);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("layout: standard\n"), std::string::npos);
  const auto csv = d.out.find("x,y,z,scale_0,scale_1,scale_2,rot_x,rot_y,rot_z,rot_w,red,green,blue,opacity,sh_0_r");
  ASSERT_NE(csv, std::string::npos) << d.out;
  EXPECT_EQ(std::count(d.out.begin() + csv, d.out.end(), '\n'), 3);
}

// A header whose comments run past the first read is shown with its rows, as the readers of both
// roads read it: the same facts and rows as the file without the comment. The rows are read on
// from the header held, so the file is read once.
TEST(SplatDump, APLYHeaderPastTheFirstReadIsShownWithItsRows) {
  std::ifstream in(fixture("scene.ply"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find("element vertex");
  ASSERT_NE(at, std::string::npos);
  const std::string comment = "comment " + std::string(std::size_t{2} << 20, 'c') + "\n";
  bytes.insert(at, comment);
  const std::string path = tempPath("long-header.ply").string();
  std::ofstream(path, std::ios::binary) << bytes;
  const Dump plain = dump(fixture("scene.ply"), 2);
  const std::uint64_t before = imagedecode::testing::bytesReadByThisThread();
  const Dump d = dump(path, 2);
  constexpr std::uint64_t kCountingSlack = 16384;
  EXPECT_LE(imagedecode::testing::bytesReadByThisThread() - before, bytes.size() + kCountingSlack);
  EXPECT_EQ(d.status, 0) << d.err;
  const auto rowsOf = [](const std::string& out) { return out.substr(out.find("vertexStride:")); };
  EXPECT_EQ(rowsOf(d.out), rowsOf(plain.out));
  EXPECT_NE(d.out.find("bodyOffset: " + std::to_string(bytes.find("end_header\n") + 11) + "\n"), std::string::npos)
      << d.out;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace nimbrel
