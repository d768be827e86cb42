/*
 * Drives the sidecar reader with files assembled byte by byte in a temporary directory. A test
 * builds the bytes, writes them beside a scene path and runs the reader over a scene that already
 * has SH, so leftovers of an earlier scene show up as failures. The renderer and the scene live as
 * long as one test, which lets a test read several times in a row and see what the previous read
 * left.
 */
#include "app/renderer/load/sh_sidecar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/renderer/load/fake_renderer_services.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, whatever the host's byte order: 1000 (0x3E8) is stored as E8 03 00 00.
void putU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Five 32-bit fields make a 20-byte header, and the payload follows. Nothing is checked here, so a
// test can ask for a header and a payload that contradict each other.
Bytes sidecar(std::uint32_t degree, std::uint32_t points, std::uint32_t k,
              std::int64_t payloadBytes = -1, std::uint32_t magic = kSHSidecarMagic,
              std::uint32_t version = 1) {
  Bytes b;
  putU32(b, magic);
  putU32(b, version);
  putU32(b, degree);
  putU32(b, points);
  putU32(b, k);
  // A negative payloadBytes asks for the size the header promises, at 6 bytes a coefficient: 1000
  // points of 15 give 90,000 bytes. The product is formed in 64 bits.
  const std::int64_t payload = payloadBytes >= 0 ? payloadBytes : std::int64_t{points} * k * 6;
  // 13 is odd, so the low byte runs through all 256 values before it repeats, and a copy taken a
  // few bytes off would not compare equal.
  for (std::int64_t i = 0; i < payload; ++i) b.push_back(static_cast<std::uint8_t>(i * 13));
  return b;
}

class SHSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("sh-sidecar-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    scene_ = (dir_ / "garden.splat").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void writeSidecar(const Bytes& bytes) {
    // The stream is a temporary, so the file is closed at the end of this statement, before the
    // reader opens it. Opening truncates, so a short case keeps no tail of a longer one before it.
    std::ofstream(dir_ / "garden.shbin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Runs the reader over a scene that came with SH of its own; returns what it printed.
  std::string read(std::int64_t count, bool capped = false) {
    scene.splatCount = count;
    // Degree 2 with an 8-byte buffer stands for old SH: a reader that returned early without
    // clearing it would fail the checks for degree 0 and a null buffer.
    scene.shDegree = 2;
    scene.shCoefBuf = std::make_shared<FakeGpuBuffer>(std::vector<std::byte>(8));
    std::ostringstream log;
    readSHSidecar(renderer, scene, scene_, capped, log);
    return log.str();
  }

  FakeRendererServices renderer;
  LoadedScene scene;
  std::filesystem::path dir_;
  std::string scene_;
};

TEST_F(SHSidecar, InstallsAMatchingSidecar) {
  const Bytes file = sidecar(3, 1000, 15);
  ASSERT_EQ(file.size(), 90020u);
  writeSidecar(file);
  EXPECT_EQ(read(1000), "");
  EXPECT_EQ(scene.shDegree, 3);
  const auto& payload = static_cast<const FakeGpuBuffer&>(*scene.shCoefBuf).bytes;
  ASSERT_EQ(payload.size(), 90000u);
  EXPECT_EQ(std::memcmp(payload.data(), file.data() + 20, payload.size()), 0);
}

TEST_F(SHSidecar, EveryRejectionPrintsOneLineAndLeavesSHOff) {
  struct Case {
    const char* what;
    Bytes file;
    std::int64_t count;
    bool capped;
    std::string line;
  };
  // Degrees 0 and 4 come with the coefficient counts that (degree + 1)^2 - 1 gives, 0 and 24, so
  // only the range of the degree can refuse them. The two coefficient cases have a valid degree
  // and the wrong count.
  const Case cases[] = {
      {"capped scene", sidecar(3, 1000, 15), 1000, true,
       "SH sidecar found, but scene was capped; disabling SH to avoid mismatch.\n"},
      {"19 bytes", Bytes(19, 0x31), 1000, false, "SH sidecar too small; ignoring.\n"},
      {"version 2", sidecar(3, 1000, 15, -1, kSHSidecarMagic, 2), 1000, false,
       "Bad SH sidecar header; ignoring.\n"},
      {"wrong magic", sidecar(3, 1000, 15, -1, 0x53484232u), 1000, false,
       "Bad SH sidecar header; ignoring.\n"},
      {"degree 0", sidecar(0, 10, 0), 10, false, "Bad SH sidecar header; ignoring.\n"},
      {"degree 4", sidecar(4, 10, 24), 10, false, "Bad SH sidecar header; ignoring.\n"},
      {"fewer coefficients than the degree needs", sidecar(3, 10, 8), 10, false,
       "Bad SH sidecar header; ignoring.\n"},
      {"more coefficients than the degree uses", sidecar(1, 10, 8), 10, false,
       "Bad SH sidecar header; ignoring.\n"},
      {"point count", sidecar(3, 999, 15), 1000, false,
       "SH sidecar pointCount 999 != expected 1000; ignoring.\n"},
      {"one byte more", sidecar(3, 1000, 15, 90001), 1000, false,
       "SH sidecar payload size mismatch; ignoring.\n"},
      // 2^32 - 1 points: the expected size needs more than 32 bits.
      {"size beyond 32 bits", sidecar(1, 0xFFFFFFFFu, 3, 6), 0xFFFFFFFFll, false,
       "SH sidecar payload size mismatch; ignoring.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeSidecar(c.file);
    EXPECT_EQ(read(c.count, c.capped), c.line);
    EXPECT_EQ(scene.shDegree, 0);
    EXPECT_EQ(scene.shCoefBuf, nullptr);
  }

  // This file fits its scene, so the reader gets as far as asking for the buffer, which the fake
  // then refuses.
  writeSidecar(sidecar(1, 4, 3));
  renderer.refuseBuffers = true;
  EXPECT_EQ(read(4), "Failed to create SH GPU buffer; ignoring.\n");
  EXPECT_EQ(scene.shCoefBuf, nullptr);

  std::filesystem::remove(dir_ / "garden.shbin");
  // A directory under the sidecar's name exists but cannot be read as a file. Only the start of
  // the line is compared, since the reason after it is left open.
  std::filesystem::create_directory(dir_ / "garden.shbin");
  EXPECT_EQ(read(4).rfind("Failed reading SH sidecar: ", 0), 0u);
}

TEST_F(SHSidecar, NoSidecarMeansSHOffAndSilence) {
  writeSidecar(sidecar(1, 4, 3));
  EXPECT_EQ(read(4), "");
  EXPECT_EQ(scene.shDegree, 1);
  // The next scene has no sidecar: the earlier one's SH does not stay.
  scene_ = (dir_ / "other.splat").string();
  EXPECT_EQ(read(4), "");
  EXPECT_EQ(scene.shDegree, 0);
  EXPECT_EQ(scene.shCoefBuf, nullptr);
}

}  // namespace
}  // namespace nimbrel
