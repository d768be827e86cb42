/*
 * Checks the preparation from request to files on disk. Tests of the pure value functions come
 * first. The rest write small clips and pictures into a temporary folder, run prepareInput there
 * with a scripted segmenter, and compare the progress reports, the returned record and the names
 * and contents of the written files. The fixture holds one request, one cancel token and one
 * growing list of reports, so a test sets the request before it calls prepare and clears the
 * reports itself when it runs twice. The last part cancels from inside the progress handler or the
 * segmenter, which makes the moment of the cancel exact without a second thread.
 */
#include "app/input-prep/input_preparation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>

#include <opencv2/imgcodecs.hpp>

#include "app/base/number_text.h"
#include "app/base/test_support.h"
#include "app/input-prep/input_preparer_error.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/input-prep/test_support.h"
#include "app/input-prep/video_test_support.h"
#include "app/platform/image/image_size.h"
#include "app/platform/vision/fake_vision_segmenter.h"
#include "app/records/preparation_records.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/image_oddities.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using records::PreparedInput;
using records::VideoInputMode;
using testing::TemporaryFolder;
using Report = std::pair<std::string, double>;

TEST(PreparationValues, CandidateCountLimits) {
  // Both bounds are given as themselves and from outside: 40 comes down to 30, while 1 and even -3
  // come up to 5, so a request out of range is adjusted and not refused.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 5}, {5, 5}, {25, 25}, {30, 30}, {40, 30}, {-3, 5}};
  for (auto [requested, expected] : cases) {
    EXPECT_EQ(preparationCandidateCount(requested), expected) << requested;
  }
}

TEST(PreparationValues, OrdinaryVideoDurationCap) {
  using records::StandardVideoFrameResolutionLimit;
  using records::StandardVideoFramesPerSecond;
  // An empty superUser means that the user set no cap; an empty expected means that the video is
  // not limited at all, which is different from a limit of 0.
  struct Case {
    StandardVideoFrameResolutionLimit limit;
    StandardVideoFramesPerSecond rate;
    bool budgets;
    std::optional<double> superUser;
    std::optional<double> expected;
  };
  // At full2048 the budget gives 5000 / 4 = 1250 seconds. At detail1024 10000 / 5 = 2000 is cut to
  // 1800. A user's cap of 60 wins over 1250 because it is smaller, and with budgets off only the
  // user's cap is left, if there is one.
  const Case cases[] = {
      {StandardVideoFrameResolutionLimit::full2048, StandardVideoFramesPerSecond::four, true, {}, 1250},
      {StandardVideoFrameResolutionLimit::detail1024, StandardVideoFramesPerSecond::five, true, {}, 1800},
      {StandardVideoFrameResolutionLimit::full2048, StandardVideoFramesPerSecond::three, true, {}, 5000.0 / 3},
      {StandardVideoFrameResolutionLimit::full2048, StandardVideoFramesPerSecond::four, true, 60.0, 60},
      {StandardVideoFrameResolutionLimit::full2048, StandardVideoFramesPerSecond::four, false, {}, std::nullopt},
      {StandardVideoFrameResolutionLimit::full2048, StandardVideoFramesPerSecond::four, false, 90.0, 90},
  };
  for (const Case& c : cases) {
    InputPreparationRequest request;
    request.standardVideoFrameResolutionLimit = c.limit;
    request.standardVideoFramesPerSecond = c.rate;
    request.applyDurationBudgets = c.budgets;
    request.superUserMaximumVideoDurationSeconds = c.superUser;
    // The comparison is exact, also for 5000.0 / 3, so the cap has to come from the same single
    // division; a product with a rounded 1 / 3 could differ in the last bit.
    EXPECT_EQ(ordinaryVideoDurationCap(request), c.expected);
  }
}

TEST(PreparationValues, SphericalSettingsFromTheRequest) {
  InputPreparationRequest request;
  request.sphericalFramesPerSecond = records::SphericalFramesPerSecond::three;
  // Above the top of the range, so the settings must show 30 below: the limits hold for 360
  // extraction as well.
  request.sharpnessCandidateCount = 40;
  request.preparedSphericalResolutionLimit = records::PreparedSphericalResolutionLimit::full1600;
  request.sphericalPoseCount = records::SphericalPoseCount::twelve;
  request.sfmSampleLimit = 900;
  request.maskBottomIn360 = true;
  request.maskPeopleIn360 = true;
  records::SphericalExtractionSettings settings = preparationSphericalSettings(request);
  EXPECT_EQ(settings.framesPerSecond, 3);
  EXPECT_EQ(settings.candidatesPerFrame, 30);
  EXPECT_EQ(settings.viewSize, 1600);
  EXPECT_EQ(settings.selectedViewCount, 12);
  // The sample limit travels as its own setting and does not shorten the duration: 900 samples
  // over 12 views at 3 sets a second would be 25 seconds, yet the duration expected below is 200.
  EXPECT_EQ(settings.maximumSampleCount, 900);
  EXPECT_EQ(settings.horizontalFOV, 90);
  EXPECT_EQ(settings.verticalFOV, 90);
  EXPECT_EQ(settings.jpegQuality, 0.9);
  EXPECT_EQ(settings.downwardMaskBottomFraction, 0.5);
  EXPECT_TRUE(settings.peopleMaskingEnabled);
  // 7200 samples at 1600 pixels over 12 views at 3 sets a second.
  EXPECT_EQ(settings.maximumDurationSeconds, 200);

  // The same request with the masks and the budgets off: the band is given as a fraction of 0,
  // while the duration becomes an empty value. A user's cap then stands alone.
  request.maskBottomIn360 = false;
  request.maskPeopleIn360 = false;
  request.applyDurationBudgets = false;
  settings = preparationSphericalSettings(request);
  EXPECT_EQ(settings.downwardMaskBottomFraction, 0);
  EXPECT_FALSE(settings.peopleMaskingEnabled);
  EXPECT_EQ(settings.maximumDurationSeconds, std::nullopt);
  request.superUserMaximumVideoDurationSeconds = 30;
  EXPECT_EQ(preparationSphericalSettings(request).maximumDurationSeconds, 30);
}

TEST(PreparationValues, MaskLabel) {
  EXPECT_EQ(preparationMaskLabel(true, true), "Masking people and background");
  EXPECT_EQ(preparationMaskLabel(true, false), "Masking people");
  EXPECT_EQ(preparationMaskLabel(false, true), "Masking background");
  // No mask gives no label, not an empty text. The image folder test below shows the reports of
  // such a run reading "Copying image" instead.
  EXPECT_EQ(preparationMaskLabel(false, false), std::nullopt);
}

// A 16:9 clip (ordinary) and a 2:1 clip (360), both one second at 30 frames a second.
void writeOrdinaryClip(const fs::path& file, int frames = 30) {
  // Only the frame size differs from the 360 clip, and 128 x 72 is what makes this one ordinary:
  // in auto mode the 2:1 clip is prepared as 360 views.
  media::testing::TestVideoSpec spec = testing::scoredClipSpec(frames);
  spec.width = 128;
  spec.height = 72;
  media::testing::writeTestVideo(file, spec);
}
void writeSphericalClip(const fs::path& file) {
  media::testing::writeTestVideo(file, testing::scoredClipSpec(30));
}

// Gives the entries of one folder level, files and folders alike, as sorted names. A missing
// folder and an empty one both give an empty list, so a test that must tell them apart asks
// fs::exists as well.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    found.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order. The sort goes by character code, so expected lists put
  // IMG_10.jpg before IMG_2.jpg and a-1.jpg before a.jpg; it says nothing of the order in which
  // the files were made.
  std::sort(found.begin(), found.end());
  return found;
}

// GoogleTest builds a new fixture for each test, so changes to the request do not reach the next
// test. They do last through the loops inside one test.
class InputPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any run, because the tests compare whole messages, some with numbers in them, and
    // those must not follow the locale of the machine.
    base::setDefaultNumberLocale("en_US");
    // Only the input folder is made here. The output folder is left to prepareInput, which lets a
    // test see from its absence that a refused input wrote nothing.
    fs::create_directories(in_);
    request_.outputFolder = out_;
    // The smallest 360 run: one frame set of eight 768-pixel views.
    request_.sfmSampleLimit = 8;
    // The size is also part of the staged folders' names, so a change here changes the
    // sfm-images-768 and sfm-masks-768 expected below.
    request_.preparedSphericalResolutionLimit = records::PreparedSphericalResolutionLimit::balanced768;
  }

  // Runs the fixture's request on this input. Reports are added to those already held, and errors
  // pass through to the test. A test that has cancelled cancel_ gets a run that is cancelled from
  // its start.
  PreparedInput prepare(const fs::path& input) {
    request_.inputPath = input;
    return prepareInput(
        request_, [this](const std::string& text, double fraction) { reports_.emplace_back(text, fraction); },
        segmenter_, cancel_);
  }

  std::vector<std::string> reportTexts() const {
    std::vector<std::string> texts;
    for (const Report& report : reports_) texts.push_back(report.first);
    return texts;
  }

  // Equal neighbours pass, since two reports may share a fraction; only a step back fails. With
  // fewer than two reports nothing is compared, so tests that need reports check their number too.
  void expectFractionsRise() const {
    for (std::size_t i = 1; i < reports_.size(); ++i) {
      EXPECT_GE(reports_[i].second, reports_[i - 1].second) << reports_[i].first;
    }
  }

  // Declared first because in_ and out_ are built from its path and members are initialised in the
  // order of declaration. It is also destroyed after them.
  TemporaryFolder folder_;
  fs::path in_ = folder_.path() / "in";
  // The folder's name is visible in the progress text "Preparing Extracted".
  fs::path out_ = folder_.path() / "Extracted";
  InputPreparationRequest request_;
  // A test can replace its person and foreground answers. It also records the size of each image
  // it was asked about, which is how tests count requests and see that a mask kind was not asked
  // for.
  vision::FakeVisionSegmenter segmenter_;
  tasks::CancelToken cancel_;
  std::vector<Report> reports_;
};

TEST_F(InputPreparation, SingleImageWithoutMasks) {
  const PreparedInput result = prepare(testing::writeImage(in_ / "photo.png", 16, 12));
  // The whole list is compared, so one image without masks gives exactly these two reports, with
  // no masking step between them.
  EXPECT_EQ(reports_, (std::vector<Report>{{"Copying image", 0.4}, {"Preparing Extracted", 0.95}}));
  EXPECT_EQ(result.originalInputPath, in_ / "photo.png");
  EXPECT_EQ(result.imageFolder, out_ / "images");
  EXPECT_EQ(result.maskFolder, std::nullopt);
  EXPECT_EQ(result.sphericalManifest, std::nullopt);
  EXPECT_EQ(result.copiedImageCount, 1);
  EXPECT_EQ(result.extractedFrameCount, 0);
  EXPECT_EQ(result.sourceVideoCount, 0);
  EXPECT_EQ(result.warnings, std::vector<std::string>{
                                 "Only one input image was provided; SFM usually needs many overlapping views."});
  EXPECT_EQ(names(out_), std::vector<std::string>{"images"});
  // The PNG is listed under a .jpg name; the stem is kept and the extension changes.
  EXPECT_EQ(names(out_ / "images"), std::vector<std::string>{"photo.jpg"});
}

TEST_F(InputPreparation, SingleImageWithPeopleMasks) {
  request_.maskPeopleIn360 = true;
  // The answer is only 2 x 1 pixels, left person and right not, and has to be stretched over the
  // 16 x 12 image: columns 0 to 7 become the person, 8 to 15 the rest.
  segmenter_.person = [](const image::Image&) { return vision::oneComponent8Buffer(2, 1, {255, 0}); };
  const PreparedInput result = prepare(testing::writeImage(in_ / "photo.jpg", 16, 12));
  EXPECT_EQ(reports_, (std::vector<Report>{
                          {"Copying image", 0.4}, {"Masking people", 0.75}, {"Preparing Extracted", 0.95}}));
  EXPECT_EQ(result.maskFolder, out_ / "masks");
  // A mask is named after the whole image file name with .png added, so photo.jpg gives
  // photo.jpg.png. IMREAD_UNCHANGED keeps the stored channels; the default flag would turn the
  // picture into colour and the type check below would fail.
  const cv::Mat mask = cv::imread((out_ / "masks" / "photo.jpg.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(mask.type(), CV_8UC1);
  EXPECT_EQ(mask.at<std::uint8_t>(0, 0), 0);     // the person's half is removed
  // Row 11, column 15 is the last pixel, in the half without a person. The written mask is the
  // reverse of the segmenter's answer: 255 is kept and 0 is removed.
  EXPECT_EQ(mask.at<std::uint8_t>(11, 15), 255);
  // People masks alone must not cost a foreground request.
  EXPECT_TRUE(segmenter_.foregroundImageSizes.empty());
}

TEST_F(InputPreparation, InputsRefusedBeforeAnythingIsWritten) {
  EXPECT_THROW(prepare(in_ / "missing.jpg"), fs::filesystem_error);
  // The upper-case extension shows that a raw file is recognised whatever its case. Its single
  // byte is no video, so the refusal rests on the name.
  image::testing::writeBytes(in_ / "raw.INSV", {1});
  image::testing::writeBytes(in_ / "notes.txt", {1});
  try {
    prepare(in_ / "raw.INSV");
    // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW where the
    // test also looks at the error's kind or text.
    ADD_FAILURE();
  } catch (const SphericalVideoError& error) {
    EXPECT_EQ(error.kind(), SphericalVideoError::Kind::rawInsta360Unsupported);
  }
  try {
    prepare(in_ / "notes.txt");
    ADD_FAILURE();
  } catch (const InputPreparerError& error) {
    EXPECT_STREQ(error.what(), "notes.txt is not a supported image or video input.");
  }

  const fs::path onlyText = folder_.path() / "text";
  // A folder named like a photo and a hidden photo both count as nothing usable, so together with
  // the text file they leave no input.
  fs::create_directories(onlyText / "sub.jpg");
  image::testing::writeBytes(onlyText / "notes.txt", {1});
  image::testing::writeBytes(onlyText / ".hidden.jpg", {1});
  try {
    prepare(onlyText);
    ADD_FAILURE();
  } catch (const InputPreparerError& error) {
    EXPECT_EQ(error.kind(), InputPreparerError::Kind::noUsableMedia);
    EXPECT_STREQ(error.what(), "No supported images or videos were found in text.");
  }

  // A raw file anywhere in the folder refuses the folder, whatever else it holds.
  testing::writeImage(in_ / "a.jpg", 8, 8);
  try {
    prepare(in_);
    ADD_FAILURE();
  } catch (const SphericalVideoError& error) {
    EXPECT_EQ(error.kind(), SphericalVideoError::Kind::rawInsta360Unsupported);
    EXPECT_EQ(error.url(), in_ / "raw.INSV");
  }
  // Covers all the refusals above: the input is judged before the output folder is made.
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(InputPreparation, ImageFolderInNaturalOrderWithFreeNames) {
  // Natural order compares runs of digits as numbers, so IMG_2 comes before IMG_10. a.png and
  // a.jpg both want the output name a.jpg, which makes the second one take a free name.
  for (const char* name : {"IMG_10.jpg", "IMG_2.jpg", "a.png", "a.jpg"}) testing::writeImage(in_ / name, 8, 6);
  image::testing::writeBytes(in_ / "notes.txt", {1});
  // Subfolders are not searched: inner.jpg is a good photo, yet the counts below stay at 4.
  fs::create_directories(in_ / "sub");
  testing::writeImage(in_ / "sub" / "inner.jpg", 8, 6);
  const PreparedInput result = prepare(in_);
  EXPECT_EQ(reportTexts(), (std::vector<std::string>{"Copying image 1/4", "Copying image 2/4",
                                                     "Copying image 3/4", "Copying image 4/4"}));
  // Images alone share the bar from 0.05 to 0.95 in equal steps, reported at the end of each step:
  // the first of four gives 0.05 + 0.225 = 0.275, the last 0.95.
  EXPECT_DOUBLE_EQ(reports_[0].second, 0.05 + 0.9 / 4);
  EXPECT_DOUBLE_EQ(reports_[3].second, 0.95);
  EXPECT_EQ(names(out_ / "images"),
            (std::vector<std::string>{"IMG_10.jpg", "IMG_2.jpg", "a-1.jpg", "a.jpg"}));
  EXPECT_EQ(result.copiedImageCount, 4);
  EXPECT_EQ(result.maskFolder, std::nullopt);
  EXPECT_TRUE(result.warnings.empty());
  // a.jpg sorts before a.png and keeps its name; IMG_2 is copied before IMG_10.
  EXPECT_EQ(fs::last_write_time(out_ / "images" / "a.jpg") <= fs::last_write_time(out_ / "images" / "a-1.jpg"), true);

  // A second run into the same folder makes fresh folders.
  reports_.clear();
  request_.maskBackgroundInFlatInput = true;
  const PreparedInput second = prepare(in_);
  // Each folder finds its own free name. The first run left images but made no masks, so this run
  // gets images-1 beside plain masks, and the two suffixes need not agree.
  EXPECT_EQ(second.imageFolder, out_ / "images-1");
  EXPECT_EQ(second.maskFolder, out_ / "masks");
  // With masking on, the mask label takes the place of "Copying image" and there is still one
  // report for each image.
  EXPECT_EQ(reports_.front().first, "Masking background 1/4");
  EXPECT_EQ(names(out_ / "masks"),
            (std::vector<std::string>{"IMG_10.jpg.png", "IMG_2.jpg.png", "a-1.jpg.png", "a.jpg.png"}));
  EXPECT_EQ(segmenter_.foregroundImageSizes.size(), 4u);
}

// WebP photos of a folder are not taken, and the warnings say which were left out, whatever their
// extension's case.
TEST_F(InputPreparation, WebPPhotosOfAFolderAreLeftOutWithAWarning) {
  testing::writeImage(in_ / "a.jpg", 8, 6);
  // One byte is no WebP picture. That does not matter, as the file is passed over by its extension
  // and is never reported as unreadable.
  image::testing::writeBytes(in_ / "b.webp", {1});
  image::testing::writeBytes(in_ / "C.WebP", {1});
  const PreparedInput result = prepare(in_);
  EXPECT_EQ(result.copiedImageCount, 1);
  EXPECT_EQ(names(out_ / "images"), std::vector<std::string>{"a.jpg"});
  // The names are listed without regard to case; by character code C.WebP would come before
  // b.webp. The count also chooses between "photos" here and "photo" in the refusal below.
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"Skipped 2 WebP photos, a format the preparation does not take (it takes HEIC, "
                                     "JPEG and PNG): b.webp, C.WebP."});
  // A folder of WebP photos alone has nothing to prepare: the refusal says which were passed over.
  const fs::path webpOnly = folder_.path() / "webp";
  image::testing::writeBytes(webpOnly / "d.webp", {1});
  try {
    prepare(webpOnly);
    ADD_FAILURE();
  } catch (const InputPreparerError& error) {
    EXPECT_EQ(error.kind(), InputPreparerError::Kind::noUsableMedia);
    EXPECT_STREQ(error.what(),
                 "No supported images or videos were found in webp.\n\nSkipped 1 WebP photo, a format the "
                 "preparation does not take (it takes HEIC, JPEG and PNG): d.webp.");
  }
}

// A photo stored 40 x 30 and tagged to be turned a quarter, with stray bytes or a stuffed pair
// before its EXIF segment (the decoder reads on past them), is prepared upright: 30 x 40.
TEST_F(InputPreparation, APhotoWhoseTagFollowsStrayBytesIsPreparedUpright) {
  const image::testing::ByteVector stored =
      image::testing::encoded(image::testing::coordinateImage(40, 30), ".jpg");
  // Neither gap begins a JPEG segment: 0x12 0x34 has no 0xFF, and 0xFF 0x00 is the pair that
  // stands for a plain 0xFF byte within coded data. A reader that gives up at either would miss
  // the orientation that follows.
  const struct {
    const char* name;
    image::testing::ByteVector gap;
  } photos[] = {{"stray.jpg", {0x12, 0x34}}, {"stuffed.jpg", {0xFF, 0x00}}};
  for (const auto& photo : photos) {
    // 6 is the EXIF orientation for a picture that is turned a quarter clockwise to be shown
    // upright.
    image::testing::writeBytes(in_ / photo.name, image::testing::withJpegOrientationAfterGap(stored, 6, photo.gap));
  }
  const PreparedInput result = prepare(in_);
  ASSERT_EQ(result.copiedImageCount, 2);
  for (const auto& photo : photos) {
    // The sides have to be exchanged in the prepared file itself. If the tag were missed, the size
    // would read 40 x 30.
    EXPECT_EQ(image::readImageSize(result.imageFolder / photo.name), (records::ImageSize{30, 40})) << photo.name;
  }
}

// A text file named like a photo, a photo cut short in its header or in its picture data, an empty
// one, a HEIC whose coded data runs past its end and a FIFO named like a photo (never waited on):
// preparation stops on the first in file-browser order with a text that names it, says what is
// wrong with it where that is known, and says what to do, in an image folder and beside a folder's
// videos alike.
TEST_F(InputPreparation, AnImageNoReaderOpensIsNamedWithWhatToDo) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> bytes;  // none: a FIFO
    std::string said;
  };
  // Small and of one colour; the case below keeps only its first 20 bytes, which end before the
  // frame header.
  const std::vector<std::uint8_t> jpeg = image::testing::encoded(cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3)), ".jpg");
  cv::Mat noise(48, 64, CV_8UC3);
  // Noise compresses badly, so the coded picture makes up most of the file and a cut at half its
  // length falls in the picture data and not in the headers. The fixed seed gives the same bytes
  // on every run.
  cv::RNG(3).fill(noise, cv::RNG::UNIFORM, 0, 256);
  const std::vector<std::uint8_t> photo = image::testing::encoded(noise, ".jpg");
  const std::vector<std::uint8_t> heic = image::testing::readBytes(
      fs::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic");
  const Case cases[] = {
      {"x.jpg", std::vector<std::uint8_t>{'n', 'o', 't', 'e', 's'}, " cannot be opened as an image."},
      {"cut.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20),
       " is not an image the app reads: its JPEG is cut short before its frame header."},
      {"data.jpg", std::vector<std::uint8_t>(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2)),
       " is not an image the app reads: its image data is damaged or cut short."},
      {"empty.png", std::vector<std::uint8_t>{}, " is not an image the app reads: the file is empty."},
      {"cut.heic", std::vector<std::uint8_t>(heic.begin(), heic.end() - 20),
       " is not an image the app reads: it is cut short: its 'mdat' box runs past the end of the file."},
      {"pipe.jpg", std::nullopt, " is not an image the app reads: it is a FIFO (a named pipe)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a folder of its own. In a shared one, the run would stop at the first bad file
    // in order and the later ones would never be reached.
    const fs::path input = folder_.path() / (std::string("in-") + c.name);
    // These two readable photos sort before every case's file, so the run has to get past good
    // images and still name the right one.
    for (const char* name : {"a.jpg", "b.jpg"}) testing::writeImage(input / name, 8, 6);
    if (c.bytes) {
      image::testing::writeBytes(input / c.name, *c.bytes);
    } else {
      // The folder must exist for mkfifo, and writing the photos above has made it. Opening a FIFO
      // for reading normally waits for a writer, which is why the run below is wrapped in a guard.
      ASSERT_EQ(::mkfifo((input / c.name).c_str(), 0600), 0);
    }
    try {
      base::testing::withinFifoHangGuard(input / c.name, [&] { prepare(input); });
      ADD_FAILURE() << c.name;
    } catch (const InputPreparerError& error) {
      EXPECT_EQ(error.kind(), InputPreparerError::Kind::unreadableImage) << c.name;
      EXPECT_EQ(error.url(), input / c.name);
      EXPECT_EQ(std::string(error.what()),
                std::string(c.name) + c.said +
                    " Remove it from the input folder or replace it with a readable photo, then choose the folder "
                    "again.");
    }
  }
}

// A readable picture larger than the app decodes is not "cannot be opened": the text says so, with
// its size and the limit; a JPEG of more scans than the decoder takes the same, with the scans.
TEST_F(InputPreparation, AnImageLargerThanTheAppDecodesIsNamedWithItsSize) {
  // At three bytes a pixel, 30000 x 30000 takes 2,700,000,000 bytes, more than the 2,147,483,648
  // of 2 GiB. Only the header claims this size, so the test file itself stays tiny.
  std::string huge = imagedecode::testing::jpegFrame('\xC0', 30000, 30000, "\x11\x11\x11", 3);
  huge += std::string(1000, '\0');
  // One scan more than the limit. The expected message spells the limit out as 500, so a change of
  // the constant means a change of that text too.
  const std::string scans = imagedecode::testing::jpegOfScans(16, 16, imagedecode::kMaxJpegScans + 1);
  const image::testing::ByteVector deep = image::testing::heifDeclaring(16320, 12240, 10);
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"huge.jpg", huge,
       "huge.jpg is larger than the app decodes: its 30000 x 30000 pixels take more than the 2 GiB it "
       "decodes an image in. Remove it from the input folder or replace it with a smaller photo, then choose the "
       "folder again."},
      {"scans.jpg", scans,
       "scans.jpg is larger than the app decodes: it holds more than 500 scans. Remove it from the input folder or "
       "replace it with a smaller photo, then choose the folder again."},
      // Taken at 8 bits a sample; at 10 its decode is over the budget, and the depth is why.
      {"deep.heic", std::string(deep.begin(), deep.end()),
       "deep.heic is larger than the app decodes: its 16320 x 12240 pixels at 10 bits take more than the 2 GiB it "
       "decodes an image in. Remove it from the input folder or replace it with a smaller photo, then choose the "
       "folder again."},
  };
  for (const auto& c : cases) {
    const fs::path input = folder_.path() / (std::string("in-") + c.name);
    testing::writeImage(input / "a.jpg", 8, 6);
    image::testing::writeBytes(input / c.name, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    try {
      prepare(input);
      ADD_FAILURE() << c.name;
    } catch (const InputPreparerError& error) {
      // A kind apart from unreadableImage, and the advice differs with it: a smaller photo is
      // asked for, not a readable one.
      EXPECT_EQ(error.kind(), InputPreparerError::Kind::imageTooLarge) << c.name;
      EXPECT_EQ(error.url(), input / c.name);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(InputPreparation, ImageFolderWithBothMasksUsesTheCombinedLabel) {
  request_.maskPeopleIn360 = true;
  request_.maskBackgroundInFlatInput = true;
  testing::writeImage(in_ / "a.jpg", 8, 6);
  testing::writeImage(in_ / "b.jpg", 8, 6);
  prepare(in_);
  // The two masks of an image share one report, so the numbers count images and not mask requests.
  EXPECT_EQ(reportTexts(), (std::vector<std::string>{"Masking people and background 1/2",
                                                     "Masking people and background 2/2"}));
}

TEST_F(InputPreparation, SingleOrdinaryVideo) {
  writeOrdinaryClip(in_ / "clip.mov");
  const PreparedInput result = prepare(in_ / "clip.mov");
  ASSERT_GE(reports_.size(), 2u);
  // Four frames a second is the request's default, and the clip lasts one second, which gives the
  // 4 frames counted below.
  EXPECT_EQ(reports_.front(), (Report{"Extracting sharp 4 FPS from clip.mov", 0}));
  // Starts at the second report, because the opening one stands at 0 and the extraction's own
  // range begins at 0.01.
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    EXPECT_GE(reports_[i].second, 0.01);
    EXPECT_LE(reports_[i].second, 0.95);
  }
  expectFractionsRise();
  EXPECT_EQ(result.extractedFrameCount, 4);
  EXPECT_EQ(result.copiedImageCount, 0);
  EXPECT_EQ(result.sourceVideoCount, 1);
  EXPECT_EQ(result.maskFolder, std::nullopt);
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(names(out_ / "images").size(), 4u);
}

// Masks of a video's frames take the part of the bar their cost takes of the work, so the bar
// and the remaining time it gives do not stand near the end while the masks are made. Per frame:
// extraction 0.025 s and 0.012 s a candidate; a people mask 0.4 s, a background mask 1 s.
TEST_F(InputPreparation, SingleOrdinaryVideoWithMasksGivesThemTheirShareOfTheBar) {
  // The ratio is mask cost over extraction cost for one frame. With 25 candidates the extraction
  // costs 0.025 + 25 x 0.012 = 0.325, with 10 it costs 0.145 and with 5 only 0.085; both masks
  // together cost 0.4 + 1 = 1.4.
  const struct {
    const char* label;
    bool people;
    bool background;
    std::int64_t candidates;
    double masksOverExtraction;
  } cases[] = {
      {"Masking people", true, false, 25, 0.4 / 0.325},
      {"Masking people", true, false, 5, 0.4 / 0.085},
      {"Masking background", false, true, 10, 1.0 / 0.145},
      {"Masking people and background", true, true, 25, 1.4 / 0.325},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(c.candidates) + " candidates");
    reports_.clear();
    // Without this the second case would find masks taken and get a numbered folder, and the
    // checks of out_ / "masks" would look at the files of an earlier case.
    fs::remove_all(out_);
    request_.maskPeopleIn360 = c.people;
    request_.maskBackgroundInFlatInput = c.background;
    request_.sharpnessCandidateCount = c.candidates;
    request_.videoInputMode = VideoInputMode::standard;
    writeOrdinaryClip(in_ / "clip.mp4");
    const PreparedInput result = prepare(in_ / "clip.mp4");
    expectFractionsRise();
    const auto firstMask = std::find_if(reports_.begin(), reports_.end(), [&](const Report& r) {
      return r.first.starts_with(c.label);
    });
    // Four frames give four mask reports with nothing after them. This has to stop the test on
    // failure, since firstMask is read next and could be the end of the list.
    ASSERT_EQ(reports_.end() - firstMask, 4);
    EXPECT_EQ(firstMask->first, std::string(c.label) + " 1/4");
    EXPECT_EQ(reports_.back(), (Report{std::string(c.label) + " 4/4", 0.98}));
    // Four masks in equal steps from where the extraction's part ends.
    const double masksFrom = (4 * firstMask->second - 0.98) / 3;
    EXPECT_LE((firstMask - 1)->second, masksFrom + 1e-12);
    // If extraction ends at m and each mask adds s, the first report is m + s and the last m + 4s,
    // so (4 x first - last) / 3 gives m. For people masks and 25 candidates, m = 0.01 + 0.97 x
    // 0.325 / 0.725, about 0.445, and the first mask reports about 0.579.
    EXPECT_NEAR((0.98 - masksFrom) / (masksFrom - 0.01), c.masksOverExtraction, 1e-9);
    EXPECT_EQ(result.maskFolder, out_ / "masks");
    EXPECT_EQ(names(out_ / "masks").size(), 4u);
  }
}

// In a folder, each video's masks take their share of the video's part of the bar.
TEST_F(InputPreparation, AFoldersVideoReportsItsMasksWithinItsPart) {
  request_.maskPeopleIn360 = true;
  request_.sharpnessCandidateCount = 25;
  request_.videoInputMode = VideoInputMode::standard;
  testing::writeImage(in_ / "a.jpg", 8, 6);
  writeOrdinaryClip(in_ / "b.mov");
  const PreparedInput result = prepare(in_);
  expectFractionsRise();
  // a.jpg gets a mask as well, but its report does not carry this label; otherwise five reports
  // would match and not four.
  std::vector<Report> masks;
  std::copy_if(reports_.begin(), reports_.end(), std::back_inserter(masks),
               [](const Report& r) { return r.first.starts_with("Masking people "); });
  // After the image's copy, the video's 4 frames in 0.05 ... 0.85.
  ASSERT_EQ(masks.size(), 4u);
  EXPECT_EQ(masks[0].first, "Masking people 1/4");
  EXPECT_DOUBLE_EQ(masks[3].second, 0.85);
  const double masksFrom = (4 * masks[0].second - 0.85) / 3;
  // The same split as for a single video, now within 0.05 to 0.85: extraction ends at 0.05 + 0.8 x
  // 0.325 / 0.725, about 0.409, and the masks take the rest.
  EXPECT_NEAR((0.85 - masksFrom) / (masksFrom - 0.05), 0.4 / 0.325, 1e-9);
  EXPECT_EQ(result.extractedFrameCount, 4);
  // Four frames and the one photo.
  EXPECT_EQ(names(out_ / "masks").size(), 5u);
}

TEST_F(InputPreparation, SingleVideoIn360ModeMustBeTwoToOne) {
  request_.videoInputMode = VideoInputMode::spherical360;
  writeOrdinaryClip(in_ / "wide.mov");
  try {
    prepare(in_ / "wide.mov");
    ADD_FAILURE();
  } catch (const SphericalVideoError& error) {
    EXPECT_STREQ(error.what(), "wide.mov is not a stitched 2:1 equirectangular 360 video.");
  }
  // The shape is tested after the images folder is made, and the failed run leaves that folder
  // behind, empty.
  EXPECT_EQ(names(out_), std::vector<std::string>{"images"});
  EXPECT_TRUE(names(out_ / "images").empty());
}

TEST_F(InputPreparation, SingleSphericalVideoIsStagedWithAManifest) {
  request_.maskPeopleIn360 = true;
  request_.maskBottomIn360 = true;
  // Answers at the full size of the view, so no stretching takes part here and the person covers
  // columns 0 to 383 of 768.
  segmenter_.person = [](const image::Image& view) {
    // A person in the left half of every view.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(view.width * view.height), 0);
    for (std::int64_t y = 0; y < view.height; ++y) {
      std::fill_n(bytes.begin() + y * view.width, view.width / 2, 255);
    }
    return vision::oneComponent8Buffer(view.width, view.height, std::move(bytes));
  };
  writeSphericalClip(in_ / "pano.mp4");
  const PreparedInput result = prepare(in_ / "pano.mp4");
  ASSERT_GE(reports_.size(), 3u);
  EXPECT_GE(reports_.front().second, 0.01);
  const std::vector<Report> closing(reports_.end() - 3, reports_.end());
  // These three steps close a 360 run at fixed places on the bar. What comes before them has to
  // stay at or below 0.86.
  EXPECT_EQ(closing, (std::vector<Report>{{"Preparing 360 samples", 0.87},
                                          {"Staging 360 images for SFM", 0.92},
                                          {"Writing 360 manifest", 0.98}}));
  EXPECT_LE(reports_[reports_.size() - 4].second, 0.86 + 1e-12);
  expectFractionsRise();

  EXPECT_EQ(result.imageFolder, out_ / "sfm-images-768");
  EXPECT_EQ(result.maskFolder, out_ / "sfm-masks-768");
  // The limit of 8 samples allows a single set of eight views, although a one-second clip at two
  // sets a second could give more.
  EXPECT_EQ(result.extractedFrameCount, 8);
  EXPECT_EQ(result.sourceVideoCount, 1);
  ASSERT_TRUE(result.sphericalManifest);
  ASSERT_EQ(result.sphericalManifest->records.size(), 8u);
  EXPECT_EQ(result.sphericalManifest->records.front().sampleID, 1);
  EXPECT_EQ(result.sphericalManifest->records.back().sampleID, 8);
  EXPECT_EQ(result.sphericalManifest->settings, preparationSphericalSettings(request_));
  EXPECT_EQ(result.sphericalManifest->views.size(), 8u);
  // The folder the views were first extracted to is gone; only the staged copies and the manifest
  // remain after a run that succeeds.
  EXPECT_EQ(names(out_), (std::vector<std::string>{"sfm-images-768", "sfm-masks-768", "spherical_manifest.json"}));
  // The manifest on disk has to read back equal to the one returned, in every field that the
  // comparison covers.
  EXPECT_EQ(records::readSphericalVideoManifest(out_ / "spherical_manifest.json"), *result.sphericalManifest);

  // The people part came from the segmenter at the view size; the band from the downward views.
  ASSERT_EQ(segmenter_.personImageSizes.size(), 8u);
  EXPECT_EQ(segmenter_.personImageSizes[0], std::make_pair(std::int64_t{768}, std::int64_t{768}));
  for (const records::PreparedSampleRecord& record : result.sphericalManifest->records) {
    ASSERT_TRUE(record.maskPath);
    const cv::Mat mask = cv::imread(record.maskPath->string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mask.type(), CV_8UC1);
    // Points are given as row, then column. Row 10, column 10 lies in the person's half and is
    // removed in every view.
    EXPECT_EQ(mask.at<std::uint8_t>(10, 10), 0) << *record.viewLabel;
    // Column 700 is outside the person and row 700 is in the lower half, so only the bottom band
    // can remove this point. The band belongs to views with a negative pitch; the others keep 255.
    EXPECT_EQ(mask.at<std::uint8_t>(700, 700), *record.pitch < 0 ? 0 : 255) << *record.viewLabel;
    EXPECT_EQ(mask.at<std::uint8_t>(10, 700), 255) << *record.viewLabel;
  }
}

TEST_F(InputPreparation, MixedFolderNumbersImagesThenViews) {
  testing::writeImage(in_ / "a.jpg", 8, 6);
  testing::writeImage(in_ / "b.jpg", 8, 6);
  writeSphericalClip(in_ / "pano.mp4");
  const PreparedInput result = prepare(in_);
  // In a folder with videos the images share just the first 0.05 of the bar, so the first of two
  // ends at 0.025.
  EXPECT_EQ(reports_[0], (Report{"Copying image 1/2", 0.025}));
  EXPECT_EQ(reports_[1], (Report{"Copying image 2/2", 0.05}));
  expectFractionsRise();
  EXPECT_EQ(result.copiedImageCount, 2);
  EXPECT_EQ(result.extractedFrameCount, 8);
  EXPECT_EQ(result.sourceVideoCount, 1);
  ASSERT_TRUE(result.sphericalManifest);
  const auto& samples = result.sphericalManifest->records;
  // Two photos and eight views in one sequence: the views go on from number 3 and do not start
  // again at 1.
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_EQ(samples[0].sampleID, 1);
  EXPECT_FALSE(samples[0].isSpherical);
  EXPECT_FALSE(samples[1].isSpherical);
  EXPECT_EQ(samples[2].sampleID, 3);
  EXPECT_TRUE(samples[2].isSpherical);
  EXPECT_EQ(samples[9].sampleID, 10);
  EXPECT_EQ(result.maskFolder, out_ / "sfm-masks-768");  // every 360 view has a mask
  // The flat folders were only a stage on the way; after staging, the photos and the views are
  // found together in the 360 folder.
  EXPECT_FALSE(fs::exists(out_ / "images"));
  EXPECT_FALSE(fs::exists(out_ / "masks"));
  EXPECT_EQ(names(result.imageFolder).size(), 10u);
}

TEST_F(InputPreparation, FolderWithOrdinaryVideosAndOneThatFails) {
  request_.videoInputMode = VideoInputMode::standard;
  testing::writeImage(in_ / "a.jpg", 8, 6);
  testing::writeImage(in_ / "b.jpg", 8, 6);
  writeOrdinaryClip(in_ / "a.mov");
  // Plain text under a video's name: it is accepted as a video of the folder and fails only when
  // it is opened, which is the case that must turn into a warning.
  image::testing::writeBytes(in_ / "b.mov", {'n', 'o', 't', ' ', 'a', ' ', 'v', 'i', 'd', 'e', 'o'});
  writeOrdinaryClip(in_ / "c.mov");
  const PreparedInput result = prepare(in_);
  EXPECT_EQ(reports_[0], (Report{"Copying image 1/2", 0.025}));
  const auto sharp = std::find_if(reports_.begin(), reports_.end(),
                                  [](const Report& r) { return r.first.starts_with("Extracting sharp"); });
  ASSERT_NE(sharp, reports_.end());
  EXPECT_EQ(*sharp, (Report{"Extracting sharp 4 FPS from a.mov", 0.05}));
  // Three videos share 0.05 to 0.85. a.mov has the part up to about 0.317 and c.mov starts at
  // about 0.583; the part between belongs to b.mov and is passed over when it fails, not shared
  // out again.
  const double third = 0.8 / 3;
  EXPECT_NE(std::find(reports_.begin(), reports_.end(), Report{"Extracting sharp 4 FPS from c.mov", 0.05 + 2 * third}),
            reports_.end());
  for (const Report& report : reports_) {
    // Frame reports may lie only in the parts of the two good videos. A report in the middle part
    // would mean that the failed one had delivered frames.
    if (report.first.starts_with("Extracting frame")) {
      EXPECT_TRUE((report.second > 0.05 && report.second <= 0.05 + third + 1e-9) ||
                  (report.second > 0.05 + 2 * third && report.second <= 0.85 + 1e-9))
          << report.first << " " << report.second;
    }
  }
  EXPECT_EQ(reports_.back(), (Report{"Preparing Extracted", 0.95}));
  EXPECT_EQ(result.copiedImageCount, 2);
  EXPECT_EQ(result.extractedFrameCount, 8);
  // Counts the videos found, so the one that failed is included, while the 8 frames come from the
  // other two.
  EXPECT_EQ(result.sourceVideoCount, 3);
  EXPECT_EQ(result.sphericalManifest, std::nullopt);
  EXPECT_EQ(result.maskFolder, std::nullopt);
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_TRUE(result.warnings[0].starts_with("Could not extract frames from b.mov: ")) << result.warnings[0];
  // The prefix alone is not enough: a reason has to follow it, whatever its wording.
  EXPECT_GT(result.warnings[0].size(), std::string("Could not extract frames from b.mov: ").size());
  EXPECT_EQ(names(out_ / "images").size(), 10u);
}

TEST_F(InputPreparation, WhenEveryVideoFailsTheErrorCarriesTheReasons) {
  // No photo stands beside the two bad videos, so nothing at all is prepared. One usable image
  // would have made these failures mere warnings.
  image::testing::writeBytes(in_ / "a.mov", {'x'});
  image::testing::writeBytes(in_ / "b.mp4", {'y'});
  try {
    prepare(in_);
    ADD_FAILURE();
  } catch (const InputPreparerError& error) {
    EXPECT_EQ(error.kind(), InputPreparerError::Kind::noPreparedImages);
    ASSERT_EQ(error.warnings().size(), 2u);
    EXPECT_TRUE(error.warnings()[0].starts_with("Could not extract frames from a.mov: "));
    EXPECT_TRUE(error.warnings()[1].starts_with("Could not extract frames from b.mp4: "));
    // The text joins the general sentence and the reasons, with a blank line after the first and
    // one reason on each line after that.
    EXPECT_EQ(std::string(error.what()), "No images were available after preparing the input.\n\n" +
                                             error.warnings()[0] + "\n" + error.warnings()[1]);
  }
}

TEST_F(InputPreparation, In360ModeFlatVideosFailButTheImagesAreStagedAs360) {
  request_.videoInputMode = VideoInputMode::spherical360;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) testing::writeImage(in_ / name, 8, 6);
  writeOrdinaryClip(in_ / "d.mov");
  writeOrdinaryClip(in_ / "e.mov");
  const PreparedInput result = prepare(in_);
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_EQ(result.warnings[0],
            "Could not extract frames from d.mov: d.mov is not a stitched 2:1 equirectangular 360 video.");
  // Staging follows from the chosen mode and not from a 360 view being there: both videos fail,
  // and the three photos still get a manifest.
  ASSERT_TRUE(result.sphericalManifest);
  EXPECT_EQ(result.sphericalManifest->records.size(), 3u);
  EXPECT_EQ(result.extractedFrameCount, 0);
  EXPECT_EQ(result.copiedImageCount, 3);
  // The photos have no masks, as none were chosen, so no mask folder is named. In the mixed folder
  // above it was the views that brought one.
  EXPECT_EQ(result.maskFolder, std::nullopt);
  EXPECT_EQ(reports_.back(), (Report{"Writing 360 manifest", 0.98}));
}

TEST_F(InputPreparation, CancellingInsideAFoldersVideoEndsTheRunAsCancelled) {
  for (const char* video : {"a.mov", "pano.mp4"}) {
    SCOPED_TRACE(video);
    TemporaryFolder input;
    testing::writeImage(input.path() / "a.jpg", 8, 6);
    if (std::string(video) == "a.mov") {
      writeOrdinaryClip(input.path() / video);
    } else {
      writeSphericalClip(input.path() / video);
    }
    // Sorts after a.mov and pano.mp4 alike, so it is still waiting when the first video is
    // cancelled.
    writeOrdinaryClip(input.path() / "z.mov");
    // A token for each pass, since the one cancelled in the first pass would end the second before
    // it began.
    tasks::CancelToken cancel;
    request_.inputPath = input.path();
    request_.outputFolder = input.path() / "out";
    std::vector<std::string> texts;
    EXPECT_THROW(prepareInput(request_,
                              [&](const std::string& text, double) {
                                texts.push_back(text);
                                // The photo is let through, so the cancel falls within the first
                                // video. There an ordinary failure would become a warning and the
                                // run would go on; a cancellation must not be taken for one.
                                if (!text.starts_with("Copying")) cancel.cancel();
                              },
                              segmenter_, cancel),
                 tasks::CancellationError);
    // Nothing ran after the cancellation: no later video started.
    for (const std::string& text : texts) EXPECT_EQ(text.find("z.mov"), std::string::npos) << text;
  }
}

// A cancel that comes as the 360 samples are staged is seen before the first sample: the run ends
// as cancelled with nothing staged and no manifest.
TEST_F(InputPreparation, ACancelAtThe360StagingEndsTheRunBeforeAnySampleIsStaged) {
  writeSphericalClip(in_ / "pano.mp4");
  request_.inputPath = in_ / "pano.mp4";
  std::vector<std::string> texts;
  EXPECT_THROW(prepareInput(request_,
                            [&](const std::string& text, double) {
                              texts.push_back(text);
                              // The handler runs on the preparing thread, so the token is already
                              // set when this report returns and the staging goes on.
                              if (text == "Staging 360 images for SFM") cancel_.cancel();
                            },
                            segmenter_, cancel_),
               tasks::CancellationError);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Staging 360 images for SFM");
  // An absent folder would pass too, as names gives an empty list for it; what counts is that no
  // sample is there.
  EXPECT_EQ(names(out_ / "sfm-images-768"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(out_ / "spherical_manifest.json"));
}

TEST_F(InputPreparation, CancellingASingleVideoEndsTheRunAsCancelled) {
  writeOrdinaryClip(in_ / "clip.mov");
  // Cancelled before the run starts, so the first test of the token has to end it.
  cancel_.cancel();
  EXPECT_THROW(prepare(in_ / "clip.mov"), tasks::CancellationError);
}

// Every road that masks: its input, written into a folder, and the masks chosen for it.
struct MaskingRoad {
  const char* name;
  bool people = false;
  bool background = false;
  bool bottom = false;
  // Writes the input and returns what to hand to prepareInput: the file itself for one video or
  // photo, the folder for the roads that take a folder.
  std::function<fs::path(const fs::path& folder)> writeInput;
};

std::vector<MaskingRoad> maskingRoads() {
  auto video = [](const fs::path& folder) {
    writeOrdinaryClip(folder / "clip.mov");
    return folder / "clip.mov";
  };
  auto pano = [](const fs::path& folder) {
    writeSphericalClip(folder / "pano.mp4");
    return folder / "pano.mp4";
  };
  auto imageFolder = [](const fs::path& folder) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) testing::writeImage(folder / name, 8, 6);
    return folder;
  };
  auto folderWithImagesAndVideo = [](const fs::path& folder) {
    for (const char* name : {"a.jpg", "b.jpg"}) testing::writeImage(folder / name, 8, 6);
    writeOrdinaryClip(folder / "c.mov");
    return folder;
  };
  auto folderWithVideo = [](const fs::path& folder) {
    writeOrdinaryClip(folder / "c.mov");
    return folder;
  };
  // The three flags go by position: people, background, bottom. They are all plain bools, so a
  // swapped pair would compile and quietly test another road.
  return {
      {"people masks of a video's frames", true, false, false, video},
      {"background masks of a video's frames", false, true, false, video},
      {"both masks of a video's frames", true, true, false, video},
      {"masks of an image folder", true, false, false, imageFolder},
      {"masks of a folder's images", false, true, false, folderWithImagesAndVideo},
      {"masks of a folder's video frames", true, false, false, folderWithVideo},
      {"people masks of 360 views", true, false, false, pano},
      {"the bottom band of 360 views", false, false, true, pano},
  };
}

std::size_t maskFileCount(const fs::path& folder) {
  std::size_t count = 0;
  if (!fs::exists(folder)) return count;
  // Looks through every level of the output, so a mask counts wherever it lies, in a flat folder
  // or in one that is used on the way to staging. This works because the prepared images
  // themselves are JPEG files and not PNG.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    count += entry.path().extension() == ".png";
  }
  return count;
}

// The request of a road, its input written into `folder` and its output beside it.
void requestRoad(InputPreparationRequest& request, const MaskingRoad& road, const fs::path& folder) {
  fs::create_directories(folder / "in");
  // The output lies beside the input and not in it, so a folder road never finds its own results
  // among its input.
  request.inputPath = road.writeInput(folder / "in");
  request.outputFolder = folder / "Extracted";
  // All three flags are written each time. The request is shared by every pass of the loop, and a
  // flag left from the road before would change what is masked.
  request.maskPeopleIn360 = road.people;
  request.maskBackgroundInFlatInput = road.background;
  request.maskBottomIn360 = road.bottom;
}

// Masking is most of a run: a cancel made once the first mask is written is seen before the next
// image on every road that masks; the run ends as cancelled, with nothing masked or staged after.
TEST_F(InputPreparation, ACancelAfterAMaskEndsTheRunBeforeTheNextImage) {
  for (const MaskingRoad& road : maskingRoads()) {
    SCOPED_TRACE(road.name);
    TemporaryFolder run;
    requestRoad(request_, road, run.path());
    vision::FakeVisionSegmenter segmenter;
    tasks::CancelToken cancel;
    EXPECT_THROW(prepareInput(request_,
                              [&](const std::string&, double) {
                                // Watches the disk and not the report texts, which differ from
                                // road to road: the first report that comes after a mask is
                                // written sets the token.
                                if (maskFileCount(request_.outputFolder) > 0) cancel.cancel();
                              },
                              segmenter, cancel),
                 tasks::CancellationError);
    // Exactly one also where both kinds are chosen, because the people and the background answers
    // end in a single file for an image.
    EXPECT_EQ(maskFileCount(request_.outputFolder), 1u);
    // The road with the bottom band alone expects no request of either kind: its mask is made
    // without the segmenter.
    EXPECT_EQ(segmenter.personImageSizes.size(), road.people ? 1u : 0u);
    EXPECT_EQ(segmenter.foregroundImageSizes.size(), road.background ? 1u : 0u);
    EXPECT_FALSE(fs::exists(request_.outputFolder / "spherical_manifest.json"));
  }
}

// One mask can take seconds: a cancel made while its request runs stops the request at its next
// pass, and that image gets no mask.
TEST_F(InputPreparation, ACancelDuringAMaskStopsItsRequest) {
  std::vector<MaskingRoad> roads = maskingRoads();
  // The roads with one photo belong only here. The test above needs a next image to stop before,
  // and they have none.
  roads.push_back({"people mask of one image", true, false, false, [](const fs::path& folder) {
                     return testing::writeImage(folder / "photo.jpg", 8, 6);
                   }});
  roads.push_back({"background mask of one image", false, true, false, [](const fs::path& folder) {
                     return testing::writeImage(folder / "photo.jpg", 8, 6);
                   }});
  for (const MaskingRoad& road : roads) {
    if (!road.people && !road.background) continue;  // the band alone asks no request
    SCOPED_TRACE(road.name);
    TemporaryFolder run;
    requestRoad(request_, road, run.path());
    vision::FakeVisionSegmenter segmenter;
    tasks::CancelToken cancel;
    // The click comes during the request's first pass.
    const vision::FakeVisionSegmenter::Answer clicked = [&](const image::Image&) {
      cancel.cancel();
      // An empty answer: the segmenter found nothing. Without the cancel this would be an ordinary
      // result, so it is the token alone that must end the run.
      return std::optional<vision::PixelBuffer>();
    };
    segmenter.person = clicked;
    segmenter.foreground = clicked;
    EXPECT_THROW(prepareInput(request_, [](const std::string&, double) {}, segmenter, cancel),
                 tasks::CancellationError);
    EXPECT_EQ(maskFileCount(request_.outputFolder), 0u);
    // One request in total, also where both masks are chosen: the second kind is not asked for
    // once the first was cancelled.
    EXPECT_EQ(segmenter.personImageSizes.size() + segmenter.foregroundImageSizes.size(), 1u);
  }
}

TEST_F(InputPreparation, AFolderHoldingAManifestIsReloaded) {
  writeSphericalClip(in_ / "pano.mp4");
  const PreparedInput first = prepare(in_ / "pano.mp4");
  // The prepared folder, with a video beside it, is handed in as the input.
  writeOrdinaryClip(out_ / "extra.mov");
  reports_.clear();
  request_.outputFolder = folder_.path() / "second";
  const PreparedInput reloaded = prepare(out_);
  // Reloading gives no progress at all, as nothing is extracted or copied in reported steps.
  EXPECT_TRUE(reports_.empty());
  ASSERT_TRUE(reloaded.sphericalManifest);
  EXPECT_EQ(reloaded.sphericalManifest->records.size(), 8u);
  // The samples are placed under the new output folder, so the result does not point back into the
  // folder handed in.
  EXPECT_EQ(reloaded.imageFolder, folder_.path() / "second" / "sfm-images-768");
  EXPECT_FALSE(fs::exists(folder_.path() / "second" / "images"));
}

}  // namespace
}  // namespace nimbrel::inputprep
