/*
 * Drives the splat limit controls and the memory estimate through real widgets and checks what
 * they show and what they write. The control tests bind one workspace setting of a model to a
 * control with `setInputs`, then type or click and read the setting back from the model. The tests
 * of typed fields share a harness with an active window, and its derived harnesses count the
 * model's change signals, which tells showing a value apart from writing it. The memory tests need
 * no model: they fill in an estimate by hand and check its tone and wording.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QTest>

#include "app/model/model_test_support.h"
#include "app/shell/controls/setting_binding.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/controls/splat_limit_controls.h"
#include "app/base/test_support.h"

namespace nimbrel::shell {
namespace {

using model::MemoryUsageEstimate;
using model::testing::FakeWorld;
using records::WorkspaceSettings;
using testing::settle;

// Types `text` into `field` as a user does and presses Return.
void typeAndReturn(QLineEdit* field, const QString& text) {
  field->setFocus();
  // With the old number selected, the typed keys replace it; otherwise they would be inserted into
  // the text the field already shows.
  field->selectAll();
  QTest::keyClicks(field, text);
  QTest::keyClick(field, Qt::Key_Return);
  settle();
}

// A control in an active window (Return ends editing through the active window) on a model.
template <class Control>
struct ControlHarness {
  // The order of the members matters. The model is made from `world`, so it comes after it, and
  // destruction runs backwards: the window goes first, then the model, then the world.
  FakeWorld world;
  std::unique_ptr<model::NimbrelStudioModel> model = model::testing::makeModel(world);
  QWidget window;
  // Owned by `window` as its child, so it is deleted with the window, while the model its binding
  // refers to still exists.
  Control* control = new Control(&window);
  // Raised by the derived harnesses on each workspaceSettingsChanged. A test sets it to 0 after
  // its own set-up writes.
  int writes = 0;

  ControlHarness() {
    window.show();
    window.activateWindow();
    // ASSERT_TRUE cannot be used in a constructor, so a window that fails to become active is
    // reported here and the test still goes on.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window, base::testing::kWindowWaitMs));
  }
  void type(const QString& text) { typeAndReturn(control->field(), text); }
};

struct MaxSplatsHarness : ControlHarness<SplatMaxSplatsControl> {
  MaxSplatsHarness() {
    // Counts and does not render again, unlike StepsHarness, so no `setInputs` follows an edit and
    // the control itself must bring the field to the clamped text.
    QObject::connect(model.get(), &model::NimbrelStudioModel::workspaceSettingsChanged, [this] { ++writes; });
  }
  void render() { control->setInputs({bindSetting(*model, &WorkspaceSettings::splatMaxSplats)}); }
};

TEST(SplatMaxSplatsControl, ShowsTheValueClampedAndWritesOnlyClampedEdits) {
  MaxSplatsHarness h;
  // 1000 lies below the lower limit of 50000, so the field has to show 50000 while the model keeps
  // 1000.
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatMaxSplats, 1000);
  // The set-up write above is not to be counted, only a write caused by showing the value.
  h.writes = 0;
  h.render();
  EXPECT_EQ(SplatMaxSplatsControl::labelText(), "Total splats");
  EXPECT_EQ(h.control->field()->text(), "50000");
  EXPECT_EQ(h.model->workspaceSettings().splatMaxSplats, 1000);  // not written back until the user edits
  EXPECT_EQ(h.writes, 0);

  struct Case {
    const char* typed;
    std::int64_t stored;
    const char* shown;
  };
  // The cases run in order on one control, and a refused text keeps what the case before it left:
  // "lots" and "1.5" expect the 50000 that "-4" was raised to. 100000000 is cut to the upper
  // limit, while 2000000 lies between the limits and passes unchanged.
  const std::vector<Case> cases{
      {"100000000", 50'000'000, "50000000"},
      {"2000000", 2'000'000, "2000000"},
      {"12", 50'000, "50000"},
      {"-4", 50'000, "50000"},
      {"lots", 50'000, "50000"},  // text that is not a number leaves the value
      {"1.5", 50'000, "50000"},
  };
  for (const Case& c : cases) {
    h.type(QString::fromUtf8(c.typed));
    EXPECT_EQ(h.model->workspaceSettings().splatMaxSplats, c.stored) << c.typed;
    EXPECT_EQ(h.control->field()->text(), c.shown) << c.typed;
    // Return lets go of the focus, which ends the edit.
    EXPECT_FALSE(h.control->field()->hasFocus()) << c.typed;
  }
}

TEST(SplatLimitControls, TheTrainerImageSizePickerWritesItsCase) {
  FakeWorld world;
  auto model = model::testing::makeModel(world);
  OrvaneImageResolutionLimitControl control;
  // The setting holds the enum in a `value` member, so reading takes that member out. The lambdas
  // refer to `model`, which is declared before the control and so outlives it.
  control.setInputs({{[&] { return model->workspaceSettings().orvaneImageResolutionLimit.value; },
                      [&](trainer::OrvaneImageResolutionLimit v) {
                        model->setWorkspaceSetting(&WorkspaceSettings::orvaneImageResolutionLimit, v);
                      }}});
  // ASSERT ends the test on a wrong count, since the lines below index both segments.
  ASSERT_EQ(control.segments().size(), 2u);
  EXPECT_EQ(control.segments()[0].title, "1920");
  EXPECT_EQ(control.segments()[1].title, "Max");
  EXPECT_EQ(control.width(), 112);
  EXPECT_EQ(control.toolTip(), "1920 caps Orvane training images. Max keeps each source image at its native resolution.");
  // Clicking both segments in turn shows that a click writes, whatever the default is: the second
  // click has to change the value the first one left.
  control.segmentButton(1)->click();
  EXPECT_EQ(model->workspaceSettings().orvaneImageResolutionLimit.value,
            trainer::OrvaneImageResolutionLimit::max);
  control.segmentButton(0)->click();
  EXPECT_EQ(model->workspaceSettings().orvaneImageResolutionLimit.value,
            trainer::OrvaneImageResolutionLimit::standard1920);
}

TEST(MemoryEstimateView, ToneFollowsTheShareOfTheMachinesMemory) {
  constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
  struct Case {
    std::uint64_t estimated;
    std::uint64_t physical;
    MemoryEstimateTone tone;
  };
  // The cases lie on and just below the boundaries: 45 of 100 is orange and 44 is not, 65 of 100
  // is red and 64 is still orange. 8 of 16 GiB is a share of 0.5, so orange; 12 of 16 is 0.75, so
  // red. With a physical size of 0 there is no share to work out, and the tone stays secondary.
  const std::vector<Case> cases{
      {6 * gib, 16 * gib, MemoryEstimateTone::secondary},
      {8 * gib, 16 * gib, MemoryEstimateTone::orange},
      {12 * gib, 16 * gib, MemoryEstimateTone::red},
      {45, 100, MemoryEstimateTone::orange},
      {44, 100, MemoryEstimateTone::secondary},
      {65, 100, MemoryEstimateTone::red},
      {64, 100, MemoryEstimateTone::orange},
      {12 * gib, 0, MemoryEstimateTone::secondary},
  };
  // One view takes the cases in turn, so a tone must also be able to fall again, as from red at 12
  // of 16 GiB to orange at 45 of 100.
  MemoryEstimateView view;
  for (const Case& c : cases) {
    MemoryUsageEstimate estimate;
    estimate.estimatedBytes = c.estimated;
    estimate.physicalMemoryBytes = c.physical;
    estimate.detail = "about 2,000,000 splats";
    view.setEstimate(estimate);
    EXPECT_EQ(view.tone(), c.tone) << c.estimated << " of " << c.physical;
    EXPECT_TRUE(view.text().startsWith("RAM usage ~ ")) << view.text().toStdString();
    EXPECT_TRUE(view.text().endsWith(" (about 2,000,000 splats)")) << view.text().toStdString();
    // Megabytes or gigabytes only, never bytes or kilobytes, never the exact count.
    EXPECT_TRUE(view.text().contains(" MB (") || view.text().contains(" GB (")) << view.text().toStdString();
    // The detail text does not contain this word, so a match could only come from the size. Even
    // the estimate of 45 bytes must read in megabytes.
    EXPECT_FALSE(view.text().contains("bytes"));
  }
}


struct StepsHarness : ControlHarness<SplatStepsControl> {
  StepsHarness() {
    QObject::connect(model.get(), &model::NimbrelStudioModel::workspaceSettingsChanged, [this] {
      ++writes;
      // Runs inside the emission of the signal, so the control must bear new inputs while one of
      // its own edits is being written. A `setInputs` that wrote the value back would raise the
      // signal again from here.
      render();  // as a parent does on every change of the model
    });
  }
  void render() { control->setInputs({bindSetting(*model, &WorkspaceSettings::splatTrainingSteps)}); }
  // The title of the selected preset, or nullopt when none is selected. A selected tag that
  // belongs to no segment gives "?", which equals no expected title and so fails the comparison.
  std::optional<QString> selectedPreset() const {
    const std::optional<std::int64_t> tag = control->presetPicker()->selection();
    if (!tag) return std::nullopt;
    for (const Segment& segment : control->presetPicker()->segments())
      if (segment.tag == *tag) return segment.title;
    return QStringLiteral("?");
  }
};

TEST(SplatStepsControl, APresetShowsOnlyForAnExactValueAndTheFieldShowsItClamped) {
  StepsHarness h;
  EXPECT_EQ(SplatStepsControl::labelText(), "Splat steps");
  const std::vector<Segment>& segments = h.control->presetPicker()->segments();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].title, "Test");
  EXPECT_EQ(segments[1].title, "Medium");
  EXPECT_EQ(segments[2].title, "High");
  EXPECT_EQ(h.control->presetPicker()->width(), 176);
  EXPECT_EQ(h.control->field()->width(), 60);

  struct Case {
    std::int64_t stored;
    std::optional<QString> preset;
    const char* shown;
  };
  // The limits 1000 and 30000 are also preset values. 45000 therefore shows as 30000 and -3 as
  // 1000, and still neither High nor Test may be selected, because the stored number differs.
  const std::vector<Case> cases{
      {1'000, QStringLiteral("Test"), "1000"},   {10'000, QStringLiteral("Medium"), "10000"},
      {30'000, QStringLiteral("High"), "30000"}, {12'345, std::nullopt, "12345"},
      {500, std::nullopt, "1000"},  // shown clamped, yet no preset: the match is on the value itself
      {45'000, std::nullopt, "30000"},          {-3, std::nullopt, "1000"},
  };
  for (const Case& c : cases) {
    h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, c.stored);
    // The write above has already been counted and rendered through the signal. From here on only
    // a write made by showing the value could raise the count.
    h.writes = 0;
    h.render();
    EXPECT_EQ(h.selectedPreset(), c.preset) << c.stored;
    EXPECT_EQ(h.control->field()->text(), c.shown) << c.stored;
    EXPECT_EQ(h.model->workspaceSettings().splatTrainingSteps, c.stored)
        << "showing a value never writes it back";
    EXPECT_EQ(h.writes, 0);
  }
}

TEST(SplatStepsControl, PresetsAndTypedStepsWriteClampedValues) {
  StepsHarness h;
  // 12345 matches no preset, so the selection checked below must come from the click.
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 12'345);
  h.render();
  // The click goes to the picker alone, yet the field must follow, since both show the same
  // setting.
  h.control->presetPicker()->segmentButton(2)->click();
  EXPECT_EQ(h.model->workspaceSettings().splatTrainingSteps, 30'000);
  EXPECT_EQ(h.control->field()->text(), "30000");
  EXPECT_EQ(h.selectedPreset(), QStringLiteral("High"));

  struct Case {
    const char* typed;
    std::int64_t stored;
    std::optional<QString> preset;
    const char* shown;
  };
  // The cases run in order, and those after "5000" expect that value to stay. A typed 40000 is
  // stored as 30000 and so selects High, unlike a stored 45000, which keeps its value and selects
  // nothing.
  const std::vector<Case> cases{
      {"10000", 10'000, QStringLiteral("Medium"), "10000"},
      {"40000", 30'000, QStringLiteral("High"), "30000"},
      {"200", 1'000, QStringLiteral("Test"), "1000"},
      {"5000", 5'000, std::nullopt, "5000"},
      {"many", 5'000, std::nullopt, "5000"},  // not a whole number: the value stays
      {"2.5", 5'000, std::nullopt, "5000"},
      {"", 5'000, std::nullopt, "5000"},
  };
  for (const Case& c : cases) {
    h.type(QString::fromUtf8(c.typed));
    EXPECT_EQ(h.model->workspaceSettings().splatTrainingSteps, c.stored) << c.typed;
    EXPECT_EQ(h.control->field()->text(), c.shown) << c.typed;
    EXPECT_EQ(h.selectedPreset(), c.preset) << c.typed;
    EXPECT_FALSE(h.control->field()->hasFocus()) << c.typed;
  }
}

TEST(MemoryEstimateView, SizesAreMegabytesBelowAGibibyteAndGigabytesFromIt) {
  constexpr std::uint64_t mib = 1024ull * 1024;
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // 1000 bytes must read 1 MB, not 0. A megabyte here is 1024 * 1024 bytes and has no decimals, so
  // 1000 of them still read 1000 MB. At 1024 the text turns to gigabytes with one decimal: 1536 /
  // 1024 gives 1.5.
  const std::vector<Case> cases{
      {1000, "RAM usage ~ 1 MB (d)"},
      {mib, "RAM usage ~ 1 MB (d)"},
      {512 * mib, "RAM usage ~ 512 MB (d)"},
      {1000 * mib, "RAM usage ~ 1000 MB (d)"},
      {1024 * mib, "RAM usage ~ 1.0 GB (d)"},
      {1536 * mib, "RAM usage ~ 1.5 GB (d)"},
      {6 * 1024 * mib, "RAM usage ~ 6.0 GB (d)"},
      {2048ull * 1024 * mib, "RAM usage ~ 2048.0 GB (d)"},  // no larger unit
  };
  for (const Case& c : cases) {
    MemoryUsageEstimate estimate;
    estimate.estimatedBytes = c.bytes;
    // The same 16 GiB in all cases. The text does not depend on it: the last case estimates 2048
    // GiB and still gives the plain size.
    estimate.physicalMemoryBytes = 16 * 1024 * mib;
    estimate.detail = "d";
    EXPECT_EQ(memoryEstimateText(estimate), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace nimbrel::shell
