/*
 * Opens files made on the spot and compares what the asset reports with what was written into
 * them. Each test works in its own temporary folder, writes a video or a sound file with the
 * FFmpeg helpers, and reads it back through the same open call that callers use. The later tests
 * cover opens that must fail, because of the file itself or because a stop was requested, and
 * check both the kind of error and that its message names the file.
 */
#include "app/platform/media/video_asset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/platform/media/media_error.h"
#include "app/platform/media/test_video_writer.h"
#include "app/base/test_support.h"

namespace nimbrel::media {
namespace {

using base::testing::TemporaryFolder;

TEST(VideoAsset, ReadsDurationSizeRateAndTransform) {
  TemporaryFolder folder;
  testing::TestVideoSpec spec;
  spec.frameCount = 45;
  writeTestVideo(folder.path() / "clip.mp4", spec);
  VideoAsset asset = VideoAsset::open(folder.path() / "clip.mp4");
  ASSERT_TRUE(asset.durationSeconds());
  // 45 frames at the default 30 per second last 1.5 s.
  EXPECT_NEAR(*asset.durationSeconds(), 1.5, 1e-3);
  ASSERT_EQ(asset.videoTracks().size(), 1u);
  const VideoTrack& track = asset.videoTracks()[0];
  EXPECT_EQ(track.naturalWidth, 64);
  EXPECT_EQ(track.naturalHeight, 32);
  ASSERT_TRUE(track.nominalFrameRate);
  EXPECT_NEAR(*track.nominalFrameRate, 30.0, 1e-9);
  EXPECT_EQ(track.preferredTransform, DisplayTransform{});
}

TEST(VideoAsset, ReadsTheStoredRotation) {
  TemporaryFolder folder;
  testing::TestVideoSpec spec;
  spec.width = 32;
  spec.height = 64;
  spec.displayMatrix = testing::trackMatrix(0, 1, -1, 0);
  writeTestVideo(folder.path() / "portrait.mov", spec);
  VideoAsset asset = VideoAsset::open(folder.path() / "portrait.mov");
  ASSERT_EQ(asset.videoTracks().size(), 1u);
  DisplayTransform expected{0, 1, -1, 0, 0, 0};
  DisplayTransform read = asset.videoTracks()[0].preferredTransform;
  // Only the four rotation entries are compared; the offsets are replaced by zeros.
  EXPECT_EQ((DisplayTransform{read.a, read.b, read.c, read.d, 0, 0}), expected);
}

TEST(VideoAsset, AudioOnlyFileHasNoVideoTrack) {
  TemporaryFolder folder;
  testing::writeTestAudio(folder.path() / "sound.mov", 1.0);
  VideoAsset asset = VideoAsset::open(folder.path() / "sound.mov");
  EXPECT_TRUE(asset.videoTracks().empty());
  ASSERT_TRUE(asset.durationSeconds());
  // One second is 10 whole chunks of 800 samples at 8000 Hz, so no part is dropped.
  EXPECT_NEAR(*asset.durationSeconds(), 1.0, 0.01);
}

TEST(VideoAsset, TruncatedMissingAndForeignFilesDoNotOpen) {
  TemporaryFolder folder;
  testing::writeTestVideo(folder.path() / "whole.mp4", testing::TestVideoSpec{});
  std::filesystem::copy_file(folder.path() / "whole.mp4", folder.path() / "cut.mp4");
  // Without `fastStart` the index is written after the media data, so the first half of the file
  // lacks it.
  std::filesystem::resize_file(folder.path() / "cut.mp4",
                               std::filesystem::file_size(folder.path() / "whole.mp4") / 2);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // open.
  std::ofstream(folder.path() / "notes.mp4") << "not a video";
  // A FIFO with no writer: refused at once instead of waited on (this test would hang).
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.mp4").c_str(), 0600), 0);
  std::filesystem::create_directory(folder.path() / "folder.mp4");
  for (const char* name : {"cut.mp4", "missing.mp4", "notes.mp4", "pipe.mp4", "folder.mp4"}) {
    try {
      VideoAsset::open(folder.path() / name);
      ADD_FAILURE() << name << " opened";
    } catch (const MediaError& error) {
      EXPECT_EQ(error.kind(), MediaError::Kind::cannotOpen) << name;
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
}

// A stop raised while FFmpeg reads ends the open at its next read or probe step: the asset is
// not made.
TEST(VideoAsset, AStopRaisedDuringTheOpenEndsIt) {
  TemporaryFolder folder;
  testing::TestVideoSpec spec;
  spec.frameCount = 45;
  writeTestVideo(folder.path() / "clip.mp4", spec);
  for (const int raisedAt : {1, 2, 4}) {
    int asked = 0;
    try {
      // Once raised, the stop stays raised; with `raisedAt` 1 the very first ask is answered with
      // a stop.
      VideoAsset::open(folder.path() / "clip.mp4", [&] { return ++asked >= raisedAt; });
      ADD_FAILURE() << "opened with the stop raised at its ask " << raisedAt;
    } catch (const MediaError& error) {
      EXPECT_EQ(error.kind(), MediaError::Kind::cannotOpen);
      EXPECT_NE(std::string(error.what()).find("clip.mp4"), std::string::npos) << error.what();
    }
  }
  // A count going up from 0 is not negative, so this stop is not raised and the open completes;
  // the count then proves that the callback was asked.
  int asked = 0;
  EXPECT_EQ(VideoAsset::open(folder.path() / "clip.mp4", [&] { return ++asked < 0; }).videoTracks().size(), 1u);
  EXPECT_GT(asked, 0);
}

}  // namespace
}  // namespace nimbrel::media
