/*
 * Checks that the video pickers show a workspace setting and write it when a segment is clicked.
 * One table test takes all four pickers through the same steps; each case brings a function that
 * builds a bound picker and one that reads the setting back as a number. The other tests cover
 * what is special to one picker: a view size that is not offered, and help that depends on the
 * input kind. Nothing here redraws a picker when the model changes, so a test calls `setInputs`
 * again where it needs that.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QStringList>

#include "app/model/model_test_support.h"
#include "app/shell/controls/setting_binding.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/controls/video_extraction_controls.h"

namespace nimbrel::shell {
namespace {

using model::NimbrelStudioModel;
using model::testing::FakeWorld;
using records::InputKind;
using records::PreparedSphericalResolutionLimit;
using records::WorkspaceSettings;

// The titles in segment order, so that a whole picker can be compared with one list.
QStringList titlesOf(const SegmentedPicker& picker) {
  QStringList titles;
  for (const Segment& segment : picker.segments()) titles << segment.title;
  return titles;
}

TEST(VideoExtractionControls, EachPickerWritesTheModelSettingItIsBoundTo) {
  struct Case {
    const char* name;
    // Returns a new picker without a parent; the caller owns it and must keep the model alive as
    // long as the picker.
    std::function<SegmentedPicker*(NimbrelStudioModel&)> make;
    QString label;
    QStringList titles;
    int width;
    QString help;
    // Reads the bound setting as its raw number, so that one loop can check four different enum
    // types.
    std::function<std::int64_t(const NimbrelStudioModel&)> setting;
  };
  const std::vector<Case> cases{
      {"standard image size",
       [](NimbrelStudioModel& m) {
         auto* c = new StandardVideoResolutionControl;
         c->setInputs({bindSetting(m, &WorkspaceSettings::standardVideoFrameResolutionLimit),
                       InputKind::standardVideo});
         return c;
       },
       "Image size",
       {"2048", "1024"},
       112,
       "Regular video frames are saved up to the selected longest edge",
       [](const NimbrelStudioModel& m) {
         return records::rawValue(m.workspaceSettings().standardVideoFrameResolutionLimit);
       }},
      {"standard frame rate",
       [](NimbrelStudioModel& m) {
         auto* c = new StandardVideoFramesPerSecondControl;
         c->setInputs({bindSetting(m, &WorkspaceSettings::standardVideoFramesPerSecond)});
         return c;
       },
       "FPS",
       {"3", "4", "5"},
       132,
       "Frames per second for standard video extraction",
       [](const NimbrelStudioModel& m) {
         return records::rawValue(m.workspaceSettings().standardVideoFramesPerSecond);
       }},
      {"360 view size",
       [](NimbrelStudioModel& m) {
         auto* c = new SphericalVideoResolutionControl;
         // This picker has no sizes of its own: the three options given here become its segments,
         // in this order.
         c->setInputs(
             {bindSetting(m, &WorkspaceSettings::preparedSphericalResolutionLimit),
              {PreparedSphericalResolutionLimit::balanced768, PreparedSphericalResolutionLimit::detail1024,
               PreparedSphericalResolutionLimit::full1600}});
         return c;
       },
       "Image size",
       {"768", "1024", "1600"},
       112,
       "Prepared square view size for 360 video input",
       [](const NimbrelStudioModel& m) {
         return records::rawValue(m.workspaceSettings().preparedSphericalResolutionLimit);
       }},
      {"360 frame rate",
       [](NimbrelStudioModel& m) {
         auto* c = new SphericalFramesPerSecondControl;
         c->setInputs(
             {bindSetting(m, &WorkspaceSettings::sphericalFramesPerSecond)});
         return c;
       },
       "FPS",
       {"2", "3", "4"},
       132,
       "Frames per second for 360 video extraction",
       [](const NimbrelStudioModel& m) {
         return records::rawValue(m.workspaceSettings().sphericalFramesPerSecond);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh model, so no click of an earlier case can affect it. The
    // picker is declared last and goes first, before the model its binding refers to.
    FakeWorld world;
    auto model = model::testing::makeModel(world);
    std::unique_ptr<SegmentedPicker> picker(c.make(*model));
    EXPECT_EQ(picker->accessibleName(), c.label);
    EXPECT_EQ(titlesOf(*picker), c.titles);
    EXPECT_EQ(picker->width(), c.width);
    EXPECT_EQ(picker->toolTip(), c.help);
    // The model's default shows selected.
    ASSERT_TRUE(picker->selection().has_value());
    // A segment's tag is the raw number of its enum case, so the selection compares directly with
    // the setting.
    EXPECT_EQ(*picker->selection(), c.setting(*model));
    // Every segment, right to left, writes its number as the setting's raw value.
    for (int i = static_cast<int>(c.titles.size()) - 1; i >= 0; --i) {
      // With the titles "2048" and "1024", the loop clicks 1024 first and 2048 second, and the
      // setting must follow both times.
      picker->segmentButton(static_cast<std::size_t>(i))->click();
      EXPECT_EQ(c.setting(*model), c.titles[i].toLongLong());
      // No `setInputs` follows the click, so the button must show as checked without a new render.
      EXPECT_TRUE(picker->segmentButton(static_cast<std::size_t>(i))->isChecked());
    }
  }
}

TEST(VideoExtractionControls, AViewSizeOutsideTheOfferedOnesSelectsNoSegmentUntilOneIsChosen) {
  FakeWorld world;
  auto model = model::testing::makeModel(world);
  // 768 is a valid value of the setting, but `render` below offers only 1024 and 1600.
  model->setWorkspaceSetting(&WorkspaceSettings::preparedSphericalResolutionLimit,
                             PreparedSphericalResolutionLimit::balanced768);
  SphericalVideoResolutionControl control;
  // Does what a parent would do after a change. The options are the same on each call, so the
  // segments stay and only the selection has to follow the model.
  auto render = [&] {
    control.setInputs(
        {bindSetting(*model, &WorkspaceSettings::preparedSphericalResolutionLimit),
         {PreparedSphericalResolutionLimit::detail1024, PreparedSphericalResolutionLimit::full1600}});
  };
  render();
  EXPECT_EQ(titlesOf(control), (QStringList{"1024", "1600"}));
  EXPECT_FALSE(control.selection().has_value());
  // The buttons are checked as well as the selection, since an empty selection must also leave no
  // button pressed.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_FALSE(control.segmentButton(i)->isChecked());
  // Index 1 is 1600 here, as only two sizes are offered.
  control.segmentButton(1)->click();
  EXPECT_EQ(model->workspaceSettings().preparedSphericalResolutionLimit,
            PreparedSphericalResolutionLimit::full1600);
  render();
  EXPECT_EQ(control.selection(), std::optional<std::int64_t>(1600));
  // A selected size that is then set outside the offer again clears the selection.
  model->setWorkspaceSetting(&WorkspaceSettings::preparedSphericalResolutionLimit,
                             PreparedSphericalResolutionLimit::balanced768);
  render();
  EXPECT_FALSE(control.selection().has_value());
}

TEST(VideoExtractionControls, TheStandardImageSizeHelpFollowsTheInputKind) {
  struct Case {
    InputKind kind;
    QString help;
  };
  const QString videoHelp = "Regular video frames are saved up to the selected longest edge";
  const std::vector<Case> cases{
      {InputKind::imageFolder, "Image-folder count caps are based on the largest source image"},
      {InputKind::standardVideo, videoHelp},
      {InputKind::mixedFolder, videoHelp},
      {InputKind::none, videoHelp},
  };
  // One control goes through all the kinds, so the help has to change with `setInputs`: the image
  // folder replaces the text set in the constructor, and the standard video after it must bring
  // that text back.
  StandardVideoResolutionControl control;
  for (const Case& c : cases) {
    // The empty braces give a binding without `get` or `set`, so `setInputs` has to accept one.
    control.setInputs({{}, c.kind});
    EXPECT_EQ(control.toolTip(), c.help) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace nimbrel::shell
