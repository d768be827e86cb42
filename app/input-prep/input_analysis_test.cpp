/*
 * Exercises the two steps that judge a chosen input. analyzeInput turns a path into a kind, two
 * flags and a message, and checkInputMedia takes that answer and opens the files behind it. Each
 * test builds its input in a temporary folder of its own, while two short clips, encoded once for
 * the suite, are copied in wherever a real video is needed. In the expected values the first flag
 * goes with 360 content and the second with a supported input.
 */
#include "app/input-prep/input_analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "app/base/test_support.h"
#include "app/input-prep/test_support.h"
#include "app/platform/media/test_video_writer.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using records::InputAnalysis;
using records::InputKind;
using testing::TemporaryFolder;

// Analysis looks at names only, so images can be empty files; videos are real clips.
class InputAnalysisTest : public ::testing::Test {
 protected:
  // Encoding is done once for the suite; the tests copy the results. 128 by 64 is exactly 2:1 and
  // stands for a 360 clip.
  static void SetUpTestSuite() {
    clips_ = new TemporaryFolder;
    media::testing::TestVideoSpec spec;
    spec.frameCount = 2;
    spec.width = 128;
    spec.height = 64;
    media::testing::writeTestVideo(clips_->path() / "wide.mp4", spec);
    // The same spec is reused with a new height: 128 by 72 is about 1.78:1, so this clip fails the
    // 2:1 test.
    spec.height = 72;
    media::testing::writeTestVideo(clips_->path() / "flat.mp4", spec);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }

  // Parents are created as well, so a nested name such as "nested/inner" works, and asking again
  // for an existing folder does no harm.
  fs::path folder(const std::string& name) {
    fs::path path = root_.path() / name;
    fs::create_directories(path);
    return path;
  }
  static void touch(const fs::path& file) { std::ofstream(file) << ""; }
  // Names run from IMG_0 to IMG_(count - 1), so a second call with the same folder and extension
  // rewrites the same files instead of adding more.
  static void images(const fs::path& folder, int count, const std::string& extension = "jpg") {
    for (int i = 0; i < count; ++i) touch(folder / ("IMG_" + std::to_string(i) + "." + extension));
  }
  // The destination's extension is free: a ".mov" copy still holds the bytes of an .mp4 clip.
  // copy_file throws if the destination already exists, so each name can be used once per folder.
  static void video(const fs::path& destination, bool spherical) {
    fs::copy_file(clips_->path() / (spherical ? "wide.mp4" : "flat.mp4"), destination);
  }

  // Shared by the suite through a pointer, so that the folder is created in the suite's setup and
  // deleted in its teardown rather than at program exit.
  static TemporaryFolder* clips_;
  // GoogleTest builds a new fixture for each test, so folder names can repeat between tests
  // without clashing.
  TemporaryFolder root_;
};
TemporaryFolder* InputAnalysisTest::clips_ = nullptr;

TEST_F(InputAnalysisTest, ChosenFiles) {
  EXPECT_EQ(analyzeInput(std::nullopt), (InputAnalysis{InputKind::none, false, false, "Choose an input."}));
  fs::path files = folder("files");
  touch(files / "photo.JPG");
  // A lone photo gets advice on what to choose, unlike an unknown extension, whose message names
  // the file.
  EXPECT_EQ(analyzeInput(files / "photo.JPG"),
            (InputAnalysis{InputKind::unsupported, false, false, "Choose a video or an images folder."}));
  // The upper-case extension must be recognised like the lower-case one.
  video(files / "pano.MP4", true);
  EXPECT_EQ(analyzeInput(files / "pano.MP4"),
            (InputAnalysis{InputKind::sphericalVideo, true, true, "360 Video"}));
  video(files / "walk.mov", false);
  EXPECT_EQ(analyzeInput(files / "walk.mov"),
            (InputAnalysis{InputKind::standardVideo, false, true, "Video"}));
  touch(files / "raw.insv");
  EXPECT_EQ(analyzeInput(files / "raw.insv"),
            (InputAnalysis{InputKind::unsupported, false, false, "raw.insv is not a supported input."}));
  // A 360 test that cannot load the file counts as an ordinary video, also for a missing file.
  std::ofstream(files / "broken.m4v") << "not a video";
  EXPECT_EQ(analyzeInput(files / "broken.m4v").kind, InputKind::standardVideo);
  EXPECT_EQ(analyzeInput(files / "gone.mov"),
            (InputAnalysis{InputKind::standardVideo, false, true, "Video"}));
  // The extension decides before existence matters: this missing file is refused for its type,
  // while the missing .mov above passes as a video.
  EXPECT_EQ(analyzeInput(files / "gone.tif").message, "gone.tif is not a supported input.");
}

TEST_F(InputAnalysisTest, ImageFolders) {
  fs::path empty = folder("empty");
  EXPECT_EQ(analyzeInput(empty), (InputAnalysis{InputKind::unsupported, false, false,
                                                "No supported images or videos were found."}));
  fs::path nested = folder("nested");
  // Thirty images would be enough for a supported folder, so this message shows that subfolders
  // are not searched.
  images(folder("nested/inner"), 30);
  EXPECT_EQ(analyzeInput(nested).message, "No supported images or videos were found.");

  fs::path one = folder("one");
  // The .heic image counts in upper case too, while the .txt and .tif files do not, which leaves
  // one. The message must then use the singular "image".
  images(one, 1, "HEIC");
  touch(one / "notes.txt");
  touch(one / "scan.tif");
  EXPECT_EQ(analyzeInput(one).message,
            "Image folders need at least 25 supported images. Found 1 image.");
  fs::path few = folder("few");
  images(few, 24);
  // If the hidden file counted, the folder would reach 25 and be accepted; the expected count
  // stays at 24.
  touch(few / ".hidden.jpg");
  EXPECT_EQ(analyzeInput(few), (InputAnalysis{InputKind::unsupported, false, false,
                                              "Image folders need at least 25 supported images. "
                                              "Found 24 images."}));
  // One more visible image brings the count to exactly 25, the lowest number accepted.
  touch(few / "IMG_last.PNG");
  EXPECT_EQ(analyzeInput(few), (InputAnalysis{InputKind::imageFolder, false, true, "25 Images"}));
}

TEST_F(InputAnalysisTest, VideoAndMixedFolders) {
  fs::path single = folder("single");
  video(single / "walk.mov", false);
  EXPECT_EQ(analyzeInput(single), (InputAnalysis{InputKind::standardVideo, false, true, "Video"}));
  fs::path pano = folder("pano");
  video(pano / "pano.mp4", true);
  EXPECT_EQ(analyzeInput(pano), (InputAnalysis{InputKind::sphericalVideo, true, true, "360 Video"}));
  // Adding photos changes the kind to mixedFolder, but the 360 flag and the message still come
  // from the video.
  images(pano, 30);
  EXPECT_EQ(analyzeInput(pano), (InputAnalysis{InputKind::mixedFolder, true, true, "360 Video"}));
  fs::path three = folder("three");
  // Several videos without any photo are a mixedFolder too; the kind does not require images.
  for (const char* name : {"a.mov", "b.mp4", "c.m4v"}) video(three / name, false);
  EXPECT_EQ(analyzeInput(three), (InputAnalysis{InputKind::mixedFolder, false, true, "Video"}));
  fs::path fewImages = folder("few-images");
  // The minimum of 25 images does not apply once a video is present: two photos are enough here.
  images(fewImages, 2);
  video(fewImages / "walk.mov", false);
  EXPECT_EQ(analyzeInput(fewImages), (InputAnalysis{InputKind::mixedFolder, false, true, "Video"}));
}

// The files themselves: an image no reader opens, or a video that does not open, turns a
// supported input unsupported with a message naming it; readable inputs and inputs already
// refused come back as they were.
TEST_F(InputAnalysisTest, CheckingTheMediaNamesAFileThatCannotBeOpened) {
  // Unlike images(), this writes decodable 8 by 6 pictures, because checkInputMedia opens them.
  auto photos = [this](const std::string& name, int count) {
    fs::path path = folder(name);
    for (int i = 0; i < count; ++i) testing::writeImage(path / ("IMG_" + std::to_string(i) + ".jpg"), 8, 6);
    return path;
  };
  auto checked = [](const fs::path& input) { return checkInputMedia(input, analyzeInput(input)); };
  const std::string unreadable =
      " cannot be opened as an image. Remove it from the input folder or replace it with a readable "
      "photo, then choose the folder again.";

  const fs::path good = photos("good", 25);
  EXPECT_EQ(checked(good), (InputAnalysis{InputKind::imageFolder, false, true, "25 Images"}));
  const fs::path text = photos("text", 25);
  std::ofstream(text / "x.jpg") << "not a photo";
  // Analysis by name alone still counts the text file as a photo, 25 + 1 = 26; only the check that
  // follows finds it out.
  EXPECT_EQ(analyzeInput(text).message, "26 Images");
  EXPECT_EQ(checked(text), (InputAnalysis{InputKind::unsupported, false, false, "x.jpg" + unreadable}));
  // Beside a video the folder's photos are checked as well; the video is left to preparation.
  const fs::path mixed = photos("mixed", 2);
  video(mixed / "walk.mov", false);
  EXPECT_EQ(checked(mixed).kind, InputKind::mixedFolder);
  std::ofstream(mixed / "IMG_9.png") << "";
  const std::string remove =
      " Remove it from the input folder or replace it with a readable photo, then choose the folder again.";
  EXPECT_EQ(checked(mixed).message, "IMG_9.png is not an image the app reads: the file is empty." + remove);
  // A FIFO named like a photo is called what it is, never opened for a read that would wait.
  const fs::path pipe = photos("pipe", 25);
  // The 25 real photos keep the folder supported without the pipe. Nothing writes to the pipe, so
  // a plain blocking open for reading would hang; the guard is there for that case.
  ASSERT_EQ(::mkfifo((pipe / "IMG_30.jpg").c_str(), 0600), 0);
  EXPECT_EQ(base::testing::withinFifoHangGuard(pipe / "IMG_30.jpg", [&] { return checked(pipe).message; }),
            "IMG_30.jpg is not an image the app reads: it is a FIFO (a named pipe)." + remove);

  const fs::path files = folder("files");
  video(files / "walk.mov", false);
  EXPECT_EQ(checked(files / "walk.mov"), (InputAnalysis{InputKind::standardVideo, false, true, "Video"}));
  video(files / "pano.mp4", true);
  EXPECT_EQ(checked(files / "pano.mp4"), (InputAnalysis{InputKind::sphericalVideo, true, true, "360 Video"}));
  {
    // The first 40 bytes of a real clip give a file with a video's name that cannot be opened as
    // one. Analysis alone would take it for an ordinary video.
    std::ifstream whole(files / "walk.mov", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    std::ofstream(files / "cut.mp4", std::ios::binary) << bytes.substr(0, 40);
  }
  const InputAnalysis cut = checked(files / "cut.mp4");
  EXPECT_EQ(cut.kind, InputKind::unsupported);
  EXPECT_FALSE(cut.isSupported);
  // rfind with position 0 is a prefix test. Only the start and the end of the message are pinned,
  // since the reason in the parentheses comes from the video reader.
  EXPECT_EQ(cut.message.rfind("Could not open cut.mp4 (", 0), 0u) << cut.message;
  EXPECT_TRUE(cut.message.ends_with("). Choose another video.")) << cut.message;
  // A folder holding one video alone is that video.
  const fs::path alone = folder("alone");
  fs::copy_file(files / "cut.mp4", alone / "cut.mp4");
  // Full equality also pins the message, which names the video and not the folder around it.
  EXPECT_EQ(checked(alone), cut);
  // Refused inputs keep their own message.
  const fs::path few = photos("few", 3);
  // Four images are below the minimum of 25, so the folder is already refused and the empty x.jpg
  // must not replace that message.
  std::ofstream(few / "x.jpg") << "";
  EXPECT_EQ(checked(few), analyzeInput(few));
}

TEST_F(InputAnalysisTest, PreparedFolderWinsAndRawCameraFilesRefuseTheFolder) {
  fs::path prepared = folder("prepared");
  // Photos beside a video would otherwise make this a mixedFolder. The manifest's name alone
  // decides, since the file is empty.
  images(prepared, 3);
  video(prepared / "pano.mp4", true);
  touch(prepared / "spherical_manifest.json");
  EXPECT_EQ(analyzeInput(prepared),
            (InputAnalysis{InputKind::preparedSphericalFolder, true, true, "360 Video"}));

  fs::path raw = folder("raw");
  images(raw, 30);
  // The files are created in the opposite order to the one expected: natural order puts VID_2
  // before VID_10, so VID_2 is the one named. The 30 photos do not save the folder.
  touch(raw / "VID_10.insv");
  touch(raw / "VID_2.INSV");
  EXPECT_EQ(analyzeInput(raw),
            (InputAnalysis{InputKind::unsupported, false, false,
                           "VID_2.INSV appears to be a raw Insta360 .insv file. Nimbrel Studio v1 "
                           "supports stitched 2:1 MP4/MOV 360 videos only."}));
}

}  // namespace
}  // namespace nimbrel::inputprep
