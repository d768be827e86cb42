/*
 * Drives the scene loads against a fake renderer and checks what they post, decode and refuse.
 * Most tests write a small scene into a temporary directory, run the load synchronously, then
 * drain the fake's main queue, because the notice and the finished scene are posted there rather
 * than delivered by the load call. The fake records its calls as strings, so a comparison checks
 * both which steps ran and their order. The later tests check the shared rules directly on small
 * values: SH dropping, camera mode, first visible count, network failures, reveal and load kind.
 */
#include "app/renderer/load/splat_scene_load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/diagnostics.h"
#include "app/formats/dot_splat_record.h"
#include "app/formats/sh_sidecar_file.h"
#include "app/platform/errors/platform_error.h"
#include "app/rad/test_http_server.h"
#include "app/renderer/load/fake_renderer_services.h"
#include "app/renderer/load/ksplat_scene_load.h"
#include "app/renderer/load/nearest_selection.h"
#include "app/renderer/load/sog_scene_load.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One 32-byte record whose position is (x, 0, 0) and whose last byte names it.
void addRecord(Bytes& out, float x, std::uint8_t tag) {
  // Only the appended 32 bytes are filled with 128; earlier records stay as they are. Bytes 0 to 3
  // then take x, bytes 4 to 11 become zero for y and z, and byte 31 takes the tag, so 12 to 30
  // keep 128. The tag travels with its record, which lets a test read the order after a selection.
  const std::size_t at = out.size();
  out.resize(at + 32, 128);
  std::memcpy(&out[at], &x, 4);
  std::memset(&out[at + 4], 0, 8);
  out[at + 31] = tag;
}

// Gives each test its own directory, a fake renderer and load options that record pauses and log
// text instead of sleeping and printing. A test that needs several independent loads makes a fresh
// fake per case, since calls, notices and queued work pile up in one.
class SplatSceneLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("splat-load-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The callback captures this fixture, so these options must not be used after it is gone.
    options.wait = [this](std::chrono::nanoseconds d) { waits.push_back(d); };
    options.log = &log;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the bytes are flushed
  // before the path is returned and a load can open the file at once. Writing to a name again
  // replaces the earlier content.
  std::string write(const Bytes& bytes, const std::string& name = "scene.splat") {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // A machine whose memory cap allows `splats` splats of no extra bytes.
  void capTo(std::int64_t splats) {
    // Inverts a cap of 85 percent of free memory at 320 bytes a splat. The added byte makes up for
    // the integer division: for 3 splats, 96,000 / 85 truncates to 1,129, whose 85 percent is
    // 959.65 and just short of the 960 bytes needed, while 1,130 gives 960.5.
    const std::uint64_t freeBytes = static_cast<std::uint64_t>(splats) * 320 * 100 / 85 + 1;
    renderer.memoryStatistics.freeAndInactiveBytes = [freeBytes] { return std::optional<std::uint64_t>(freeBytes); };
  }

  // Removed with everything in it when the test ends, so a path from write() is good only within
  // its own test.
  std::filesystem::path dir_;
  FakeRendererServices renderer;
  SplatLoadOptions options;
  // One entry for each pause a load asked for; it stays empty when the scene was not capped.
  std::vector<std::chrono::nanoseconds> waits;
  std::ostringstream log;
};

// The plain path: two whole records, no cap and the CPU tree build forced. The empty waits and
// notices matter as much as the calls, since an uncapped scene must neither pause nor tell the
// user anything.
TEST_F(SplatSceneLoad, WholeRecordsLoad) {
  Bytes file;
  addRecord(file, 1, 1);
  addRecord(file, 2, 2);
  const std::string path = write(file);
  renderer.forceCpuLodBuild = true;
  loadSplatRecords(renderer, path, options);
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.calls,
            (std::vector<std::string>{"decodeSplatRecords 2", "buildTinyLodCpu 1.500000", "finishLoad 2"}));
  EXPECT_EQ(renderer.scene.splatCount, 2);
  EXPECT_EQ(renderer.scene.splatBuf->length(), 64u);
  EXPECT_FALSE(renderer.scene.cap);
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(renderer.notices.empty());
}

// A file that ends inside a record is refused in the words the other readers use, naming it, and
// nothing of it is decoded: its records before the cut are not the scene.
TEST_F(SplatSceneLoad, AFileEndingInsideARecordIsRefusedAsCutShort) {
  // The first case is 2 * 32 + 31 = 95 bytes, whose two whole records must not be loaded on their
  // own. The second has no whole record at all and must still report the cut, not an empty file.
  const struct {
    std::size_t records;
    std::size_t extra;
    const char* reason;
  } cases[] = {{2, 31, "cut.splat is cut short: its last record holds 31 of its 32 bytes."},
               {0, 5, "cut.splat is cut short: its last record holds 5 of its 32 bytes."}};
  for (const auto& c : cases) {
    // A new fake for each case, so the checks for no calls and an empty queue cannot see traces of
    // the case before.
    FakeRendererServices fresh;
    Bytes file;
    for (std::size_t i = 0; i < c.records; ++i) addRecord(file, 1, 1);
    file.resize(file.size() + c.extra, 0);
    try {
      loadSplatRecords(fresh, write(file, "cut.splat"), options);
      ADD_FAILURE() << c.reason << ": loaded";
    } catch (const PlatformError& e) {
      EXPECT_TRUE(e.is("SplatRenderer", 9)) << e.domain() << " " << e.code();
      EXPECT_STREQ(e.what(), c.reason);
    }
    EXPECT_TRUE(fresh.calls.empty()) << c.reason;
    EXPECT_TRUE(fresh.mainQueue.empty()) << c.reason;
  }
}

// A remote scene is read into memory, so its download stops at a limit instead of growing with
// whatever the server sends.
TEST_F(SplatSceneLoad, ARemoteFileLoadsWholeButItsDownloadStopsAtTheLimit) {
  Bytes file;
  for (std::uint8_t i = 0; i < 4; ++i) addRecord(file, i, i);
  const std::string content(file.begin(), file.end());
  // The handler captures the content by reference, so the content is declared first and outlives
  // the server.
  TestHttpServer server([&](const TestHttpRequest& request) {
    TestHttpReply reply;
    // Without a declared length the load can learn the size only by counting what arrives, so this
    // target shows that the limit holds during the download and not just against a header.
    if (request.target == "/endless") {
      // No length, and more bytes for as long as the client takes them (bounded by the server).
      reply.sendContentLength = false;
      reply.tail = [&](const std::function<bool(const std::string&)>& send) {
        for (int i = 0; i < 4096 && send(content); ++i) {
        }
      };
    } else if (request.target == "/missing") {
      reply.status = 404;
    }
    reply.body = content;
    return reply;
  });
  // With the LOD path off the expected calls are the decode and the hand-over alone.
  renderer.enableLodRenderingPath = false;
  loadSplatRecords(renderer, server.url("/scene.splat"), options);
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.scene.splatCount, 4);
  EXPECT_EQ(renderer.calls, (std::vector<std::string>{"decodeSplatRecords 4", "finishLoad 4"}));

  // Turns a failure into a comparable pair of domain with code, and text. It reads the options at
  // the time of the call, so a limit set between two calls applies to the next one.
  const auto failure = [&](const std::string& target) -> std::pair<std::string, std::string> {
    try {
      loadSplatRecords(renderer, server.url(target), options);
    } catch (const PlatformError& error) {
      return {error.domain() + " " + std::to_string(error.code()), error.what()};
    }
    return {"loaded", ""};
  };
  // Four records are 128 bytes, one record more than the 96 allowed here.
  options.remoteByteLimit = 3 * 32;
  const std::pair<std::string, std::string> tooLarge{"SplatRenderer 7",
                                                     "Remote file is larger than the download limit of 96 bytes"};
  EXPECT_EQ(failure("/scene.splat"), tooLarge);
  options.remoteByteLimit = 1000;
  EXPECT_EQ(failure("/endless"), (std::pair<std::string, std::string>{
                                     "SplatRenderer 7", "Remote file is larger than the download limit of 1000 bytes"}));
  // The 128-byte body fits the limit of 1,000, so this failure comes from the status and not from
  // the size.
  EXPECT_EQ(failure("/missing").first, "HTTP 404");

  // Unset, the limit is what the memory cap lets the machine hold.
  capTo(3);
  EXPECT_EQ(remoteSceneByteLimit(renderer), 3u * 32);
}

// Covers the refusals in two rounds: content that is not splat records (code 8), then an empty
// file (3) and a device that gives no output buffer (5). Each failure must also leave the main
// queue empty, so that no scene follows an error.
TEST_F(SplatSceneLoad, FilesWithoutRecordsOrADeviceBufferFail) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool refuseBuffers;
    int code;
  };
  // Text named .splat (its letters make huge floats) is not records; a minority of damaged
  // records among good ones loads (the decode draws them as nothing).
  std::string text;
  while (text.size() < 32 * 12) text += "plain words, not a splat scene. ";
  // Both files have 11 records and sit on either side of one half: 6 unusable positions refuse the
  // file, 5 do not. One uses NaN and the other a finite but huge x, so both sorts of bad position
  // appear.
  Bytes mostlyBad, fewBad;
  for (int i = 0; i < 5; ++i) addRecord(mostlyBad, static_cast<float>(i), 0);
  for (int i = 0; i < 6; ++i) addRecord(mostlyBad, std::nanf(""), 0);
  for (int i = 0; i < 6; ++i) addRecord(fewBad, static_cast<float>(i), 0);
  for (int i = 0; i < 5; ++i) addRecord(fewBad, 2e9f, 0);
  struct Content {
    const char* name;
    Bytes bytes;
    bool refused;
  };
  const Content contents[] = {{"text", Bytes(text.begin(), text.begin() + 32 * 12), true},
                              {"6 of 11 records NaN", mostlyBad, true},
                              {"5 of 11 records beyond 1e9", fewBad, false}};
  for (const Content& c : contents) {
    FakeRendererServices fresh;
    const std::string path = write(c.bytes);
    try {
      loadSplatRecords(fresh, path, options);
      EXPECT_FALSE(c.refused) << c.name;
    } catch (const PlatformError& e) {
      EXPECT_TRUE(c.refused) << c.name;
      EXPECT_TRUE(e.is("SplatRenderer", 8)) << c.name << ": " << e.domain() << " " << e.code();
      EXPECT_STREQ(e.what(), kNotDotSplatRecords);
      EXPECT_TRUE(fresh.mainQueue.empty()) << c.name;
    }
  }

  // The second case is two all-zero records. Their positions are finite and lie at the origin, so
  // they pass the content check and the load gets as far as asking for its buffer.
  const Case cases[] = {{"empty", 0, false, 3}, {"no output buffer", 64, true, 5}};
  for (const Case& c : cases) {
    FakeRendererServices fresh;
    fresh.refuseBuffers = c.refuseBuffers;
    const std::string path = write(Bytes(c.bytes, 0));
    try {
      loadSplatRecords(fresh, path, options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const PlatformError& e) {
      EXPECT_TRUE(e.is("SplatRenderer", c.code)) << c.name << ": " << e.domain() << " " << e.code();
    }
    EXPECT_TRUE(fresh.mainQueue.empty()) << c.name << ": a failed load posts no scene";
  }
  EXPECT_EQ(loadFailureText(false).title, "Load Failed");
  EXPECT_EQ(loadFailureText(false).message, "Format not supported.");
  EXPECT_EQ(loadFailureText(true).message, "Link Broken");
  // The network flag wins over the domain; the codes tell damage from an unsupported format only
  // when the flag is false.
  EXPECT_EQ(loadFailureText(true, "RAD").message, "Link Broken");
  EXPECT_EQ(loadFailureText(false, "RAD", 15).message, "The RAD file is damaged.");
  EXPECT_EQ(loadFailureText(false, "RAD", 11).message, "Format not supported.");  // no RAD at all
  EXPECT_EQ(loadFailureText(false, "POSIX").message, "Format not supported.");
}

TEST_F(SplatSceneLoad, ACappedSceneKeepsTheNearestRecordsNearestFirstAfterTheNotice) {
  Bytes file;
  // By distance from the origin the order is 0.5 (tag 3), 1 (tag 1), 3 (tag 5), 5, 7, 9. The
  // negative values check that distance counts and not the signed x, which would put -7 first.
  const float xs[] = {9, -1, 5, 0.5f, -7, 3};
  for (std::uint8_t i = 0; i < 6; ++i) addRecord(file, xs[i], i);
  const std::string path = write(file);
  capTo(3);
  loadSplatRecords(renderer, path, options);
  // Counted before draining: one entry is the notice and the other the finished scene.
  ASSERT_EQ(renderer.mainQueue.size(), 2u);
  renderer.drainMainQueue();
  ASSERT_EQ(renderer.notices.size(), 1u);
  EXPECT_EQ(renderer.notices[0], (SceneCap{6, 3}));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(100)}));
  ASSERT_EQ(renderer.scene.splatCount, 3);
  EXPECT_EQ(renderer.scene.cap, (SceneCap{6, 3}));
  const auto decoded = FakeRendererServices::contents<std::uint8_t>(renderer.scene.splatBuf);
  ASSERT_EQ(decoded.size(), 96u);
  // Bytes 31, 63 and 95 are the tags of the three kept records, so this checks which were kept and
  // also that they lie nearest first.
  EXPECT_EQ((std::vector<int>{decoded[31], decoded[63], decoded[95]}), (std::vector<int>{3, 1, 5}));
}

// A capped file of many records takes a while to choose from: a viewer closed meanwhile waits for
// one batch of the selection, not for all of it, and nothing is decoded or handed over.
TEST_F(SplatSceneLoad, ACancelDuringTheNearestSelectionEndsTheLoadAtTheNextBatch) {
  // Two full batches and one record over make three batches, starting at 0, kSelectionCpuBatch and
  // twice that. Cancelling at the second leaves a third that must not begin.
  const std::int64_t count = 2 * kSelectionCpuBatch + 1;
  Bytes file;
  file.reserve(static_cast<std::size_t>(count) * 32);
  for (std::int64_t i = 0; i < count; ++i) addRecord(file, static_cast<float>(i % 1000), 0);
  const std::string path = write(file);
  capTo(count / 3);
  std::vector<std::int64_t> batches;
  options.beforeSelectionBatch = [&](std::int64_t first) {
    batches.push_back(first);
    // The first batch runs undisturbed. The load looks at its cancel right after this callback, so
    // the batch announced here is never worked on, and the callback sees just two starts.
    if (first > 0) renderer.cancel.cancel();  // the window closes during the selection
  };
  EXPECT_THROW(loadSplatRecords(renderer, path, options), tasks::CancellationError);
  EXPECT_EQ(batches, (std::vector<std::int64_t>{0, kSelectionCpuBatch}));
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.notices.size(), 1u);  // the capped-scene notice came before the selection
  EXPECT_TRUE(renderer.calls.empty());
}

// Builds a sidecar with a five-word header and zero coefficients. Each point takes k coefficients
// of three channels at two bytes, hence the 6: 2 points with k = 3 add 36 bytes. The body always
// fits the header's own counts, so a refusal comes from the degree and not from a short file.
Bytes sidecar(std::uint32_t degree, std::uint32_t points, std::uint32_t k) {
  Bytes out(kSHSidecarHeaderBytes + std::size_t{points} * k * 6, 0);
  const std::uint32_t header[5] = {kSHSidecarMagic, kSHSidecarVersion, degree, points, k};
  std::memcpy(out.data(), header, sizeof header);
  return out;
}

// The load finds the sidecar by the scene's name with the extension shbin. Degree 1 goes with 3
// coefficients and is installed; degree 4 is refused although its 24 coefficients fit that degree,
// and degree 2 is refused because it comes with 3. A refused sidecar costs only the SH, and the
// scene still loads.
TEST_F(SplatSceneLoad, InstallsOnlyASidecarWhoseDegreeMatchesItsCoefficients) {
  Bytes file;
  addRecord(file, 1, 1);
  addRecord(file, 2, 2);
  const std::string path = write(file);
  struct Case {
    const char* name;
    Bytes sidecar;
    int degree;
  };
  const Case cases[] = {{"degree 1, 3 coefficients", sidecar(1, 2, 3), 1},
                        {"degree 4", sidecar(4, 2, 24), 0},
                        {"degree 2 with degree 1's count", sidecar(2, 2, 3), 0}};
  for (const Case& c : cases) {
    write(c.sidecar, "scene.shbin");
    FakeRendererServices fresh;
    fresh.enableLodRenderingPath = false;
    loadSplatRecords(fresh, path, options);
    fresh.drainMainQueue();
    EXPECT_EQ(fresh.scene.shDegree, c.degree) << c.name;
    EXPECT_EQ(fresh.scene.shCoefBuf != nullptr, c.degree > 0) << c.name;
  }
}

// Without a log of its own a load's notes are diagnostics: standard output belongs to the program
// (splat-shot prints its results there).
TEST_F(SplatSceneLoad, WithoutALogTheNotesGoToTheDiagnosticSinkAndNotToStandardOutput) {
  Bytes file;
  addRecord(file, 1, 1);
  const std::string path = write(file);
  // Four bytes cannot hold the header, which makes the load write exactly one note.
  write(Bytes(4, 0), "scene.shbin");
  options.log = nullptr;
  std::vector<std::string> lines;
  // The sink has to be in place before the load starts, and it stays until the test ends.
  base::ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  ::testing::internal::CaptureStdout();
  loadSplatRecords(renderer, path, options);
  renderer.drainMainQueue();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines, std::vector<std::string>{"SH sidecar too small; ignoring."});
  EXPECT_EQ(renderer.scene.shDegree, 0);
}

TEST_F(SplatSceneLoad, LodBuildFollowsTheSettings) {
  Bytes file;
  addRecord(file, 1, 1);
  addRecord(file, 2, 2);
  const std::string path = write(file);
  struct Case {
    bool lodPath, forceCpu, gpuSucceeds;
    std::vector<std::string> calls;
  };
  // The rows in turn: a forced CPU build skips the GPU even where it would succeed; the GPU build
  // alone is enough when it leaves a tree; a failed GPU build falls back to the CPU one; and with
  // the LOD path off the force flag has no effect.
  const Case cases[] = {
      {true, true, true, {"decodeSplatRecords 2", "buildTinyLodCpu 1.500000", "finishLoad 2"}},
      {true, false, true, {"decodeSplatRecords 2", "buildLodTreeGpu", "finishLoad 2"}},
      {true, false, false, {"decodeSplatRecords 2", "buildLodTreeGpu", "buildTinyLodCpu 1.500000", "finishLoad 2"}},
      {false, true, true, {"decodeSplatRecords 2", "finishLoad 2"}},
  };
  for (const Case& c : cases) {
    FakeRendererServices fresh;
    fresh.enableLodRenderingPath = c.lodPath;
    fresh.forceCpuLodBuild = c.forceCpu;
    fresh.gpuLodBuildSucceeds = c.gpuSucceeds;
    loadSplatRecords(fresh, path, options);
    fresh.drainMainQueue();
    EXPECT_EQ(fresh.calls, c.calls);
  }
}

// A stand-in whose cancel is raised as the load makes its first buffer, as a window closed while
// its scene is being uploaded.
class CancelledAtFirstBuffer : public FakeRendererServices {
 public:
  // Both overrides raise the cancel and still return what the base makes. The load therefore sees
  // no failure and can end only by looking at the cancel itself. Two are needed because a format
  // may get its first buffer through either call.
  std::shared_ptr<GpuBuffer> makeBuffer(std::span<const std::byte> data) override {
    cancel.cancel();
    return FakeRendererServices::makeBuffer(data);
  }
  std::shared_ptr<GpuBuffer> decodeSplatRecords(std::span<const std::byte> records, std::int64_t count) override {
    cancel.cancel();
    return FakeRendererServices::decodeSplatRecords(records, count);
  }
};

// Every load of the CPU-side formats looks at its cancel: cancelled before it starts it makes no
// buffer; cancelled while it makes one it builds no tree and hands no scene over.
TEST(SceneLoadCancel, EveryLoadEndsAtItsNextStretchAsCancelled) {
  const std::string fixtures = std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats/";
  struct Format {
    const char* file;
    std::function<void(SplatRendererServices&, const std::string&)> load;
  };
  // Replaces the pause, so a load that happens to be capped on the test machine does not sleep.
  const auto noWait = [](std::chrono::nanoseconds) {};
  SplatLoadOptions splat;
  splat.wait = noWait;
  KSplatLoadOptions ksplat;
  ksplat.wait = noWait;
  SOGLoadOptions sog;
  sog.wait = noWait;
  const auto ksplatLoad = [&](SplatRendererServices& r, const std::string& path) { loadKSplat(r, path, ksplat); };
  const std::vector<Format> formats = {
      {"scene.splat", [&](SplatRendererServices& r, const std::string& path) { loadSplatRecords(r, path, splat); }},
      {"scene-l0.ksplat", ksplatLoad},
      {"scene-l2.ksplat", ksplatLoad},
      {"scene.sog", [&](SplatRendererServices& r, const std::string& path) { loadSOG(r, path, sog); }},
  };
  for (const Format& format : formats) {
    SCOPED_TRACE(format.file);
    {
      FakeRendererServices before;
      before.cancel.cancel();
      EXPECT_THROW(format.load(before, fixtures + format.file), tasks::CancellationError);
      EXPECT_EQ(before.buffersMade, 0);
      EXPECT_TRUE(before.calls.empty());
      EXPECT_TRUE(before.mainQueue.empty());
    }
    CancelledAtFirstBuffer during;
    EXPECT_THROW(format.load(during, fixtures + format.file), tasks::CancellationError);
    // Draining first matters: a scene posted by mistake would show among the calls only once the
    // queue has run.
    during.drainMainQueue();
    for (const std::string& call : during.calls) {
      // "Lod" matches the names of both tree builds but not "finishLoad", which is why the
      // hand-over has a check of its own. Decode calls are allowed, since the cancel comes during
      // one.
      EXPECT_EQ(call.find("Lod"), std::string::npos) << call;
      EXPECT_EQ(call.find("finishLoad"), std::string::npos) << call;
    }
    EXPECT_FALSE(during.scene.splatBuf);
  }
}

// The buffer's length is the only sign of its order. Ten nodes need 10 * 9 * 2 = 180 bytes; the
// 108 bytes of six splats do not match and are dropped, but only with a tree, because without one
// nothing was re-ordered.
TEST(SceneLoadRules, SHThatDoesNotFollowTheTreeIsSwitchedOff) {
  struct Case {
    const char* name;
    bool hasLodTree;
    std::size_t shBytes;
    int expectedDegree;
  };
  // 10 nodes of degree 1: 9 halves each.
  const Case cases[] = {{"re-ordered with the tree", true, 10 * 9 * 2, 1},
                        {"still in input order (6 splats)", true, 6 * 9 * 2, 0},
                        {"no tree", false, 6 * 9 * 2, 1}};
  for (const Case& c : cases) {
    LoadedScene scene;
    scene.splatCount = 10;
    scene.hasLodTree = c.hasLodTree;
    scene.shDegree = 1;
    scene.shCoefBuf = std::make_shared<FakeGpuBuffer>(std::vector<std::byte>(c.shBytes));
    dropSHNotFollowingTree(scene);
    EXPECT_EQ(scene.shDegree, c.expectedDegree) << c.name;
    EXPECT_EQ(scene.shCoefBuf != nullptr, c.expectedDegree > 0) << c.name;
  }
}

// Pins the edges: exactly 2,000,000 splats still orbit and one more turns the head. The cut to
// 600,000 needs both the LOD path and a tree, and it never raises the count of a smaller scene.
TEST(SceneLoadRules, SceneSizeChoosesCameraModeAndFirstVisibleCount) {
  EXPECT_EQ(sceneCameraMode(2'000'000), CameraRotationMode::orbit);
  EXPECT_EQ(sceneCameraMode(2'000'001), CameraRotationMode::headTurn);
  EXPECT_EQ(initialVisibleCount(1'000'000, true, true), 600'000);
  EXPECT_EQ(initialVisibleCount(1'000'000, true, false), 1'000'000);
  EXPECT_EQ(initialVisibleCount(1'000'000, false, true), 1'000'000);
  EXPECT_EQ(initialVisibleCount(5, true, true), 5);
}

TEST(SceneLoadRules, NetworkFailuresAreRemoteURLLoadingOrChunkSourceErrors) {
  struct Case {
    bool file, urlLoading;
    const char* domain;
    int code;
    bool expected;
  };
  // Codes 74 and 80 lie just outside the range at both ends. A local file gives false even with a
  // URL-loading error or a code inside the range.
  const Case cases[] = {{false, false, "RAD", 75, true},  {false, false, "RAD", 79, true},
                        {false, false, "RAD", 74, false}, {false, false, "RAD", 80, false},
                        {true, false, "RAD", 75, false},  {false, true, "HTTP", 1, true},
                        {true, true, "HTTP", 1, false},   {false, false, "SplatRenderer", 3, false}};
  for (const Case& c : cases)
    EXPECT_EQ(isNetworkLoadFailure(c.file, c.urlLoading, c.domain, c.code), c.expected) << c.domain << c.code;
}

TEST(SceneLoadRules, RevealWaitsForItsTargetOfResidentChunks) {
  // Entries of zero or more are resident pages, page 0 included, so three of these five chunks
  // count. A target of 0 means that no reveal is pending.
  const std::vector<std::int32_t> pages = {0, -1, 3, 1, -1};
  EXPECT_TRUE(isInitialRADRevealReached(0, pages));
  EXPECT_TRUE(isInitialRADRevealReached(3, pages));
  EXPECT_FALSE(isInitialRADRevealReached(4, pages));
}

TEST_F(SplatSceneLoad, KindComesFromTheNameThenTheFirstBytesOfLocalFiles) {
  // Six bytes are far fewer than the sniff may read, so a short file must still be recognised from
  // what it has.
  Bytes ply = {'p', 'l', 'y', '\n', 'f', 'o'};
  Bytes noise(64, 0x11);
  EXPECT_EQ(sceneLoadKind(write(ply, "scene.data"), true), SplatFileKind::ply);
  EXPECT_EQ(sceneLoadKind(write(noise, "other.data"), true), SplatFileKind::unsupported);
  // The extension names a kind, so the bytes are not consulted even though they are no PLY.
  EXPECT_EQ(sceneLoadKind(write(noise, "named.ply"), true), SplatFileKind::ply);
  // A remote address is not read: its name alone decides.
  EXPECT_EQ(sceneLoadKind((dir_ / "missing.data").string(), false), SplatFileKind::unsupported);
  // The same missing path throws as a local file, which shows that the remote case above never
  // tried to open it.
  EXPECT_THROW(sceneLoadKind((dir_ / "missing.data").string(), true), std::exception);
  // ... the name of its path, without query or fragment.
  EXPECT_EQ(sceneLoadKind("http://127.0.0.1:8080/scenes/big.rad#radCacheKey=k1", false), SplatFileKind::rad);
  // The query ends in .ply and must not win over the path's own extension.
  EXPECT_EQ(sceneLoadKind("https://example.test/a.ksplat?v=2.ply", false), SplatFileKind::ksplat);
  EXPECT_EQ(sceneLoadKind("https://example.test/scene?name=a.rad", false), SplatFileKind::unsupported);
}

}  // namespace
}  // namespace nimbrel
