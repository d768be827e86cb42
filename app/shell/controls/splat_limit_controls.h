// The limits of a splat training run: the maximum splat count (a whole-number field clamped to
// 50,000 ... 50,000,000 on every read and write), the image size the trainer works at ("1920" or
// "Max"), the number of training steps (presets beside a field clamped to 1,000 ... 30,000) and
// the line with the run's estimated peak RAM, coloured by its share of the machine's memory. They
// edit only the bindings their parent gives them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include "app/model/memory_estimates.h"
#include "app/shell/controls/segmented_picker.h"
#include "app/shell/controls/value_binding.h"
#include "app/trainer-runner/run_settings.h"

namespace nimbrel::shell {

inline constexpr std::int64_t minimumSplatCount = 50'000;
inline constexpr std::int64_t maximumSplatCount = 50'000'000;
std::int64_t clampedSplatCount(std::int64_t count);

inline constexpr std::int64_t minimumTrainingSteps = 1'000;
inline constexpr std::int64_t maximumTrainingSteps = 30'000;
std::int64_t clampedTrainingSteps(std::int64_t steps);

struct SplatStepPreset {
  std::string_view label;
  std::int64_t steps;
  friend bool operator==(const SplatStepPreset&, const SplatStepPreset&) = default;
};
inline constexpr std::array<SplatStepPreset, 3> splatStepPresets{
    {{"Test", 1'000}, {"Medium", 10'000}, {"High", 30'000}}};
// The first preset whose steps equal `steps` exactly; a value the field would show clamped is no
// preset's.
std::optional<SplatStepPreset> splatStepPreset(std::int64_t steps);

// Return in a numeric field: the focused view of the active window (or of the open popover) lets
// go of the focus, which ends the edit and commits it. Nothing happens without such a window.
void endKeyWindowEditing();

// A whole-number field bound to a count: it shows the bound value clamped (without grouping, in
// the user's locale) and writes what the user typed, clamped, when the edit ends; text that is
// not a whole number leaves the value. The user's text stays until they end the edit.
class ClampedCountField : public QLineEdit {
  Q_OBJECT
 public:
  ClampedCountField(QString title, int width, std::int64_t minimum, std::int64_t maximum,
                    QWidget* parent = nullptr);
  void setBinding(ValueBinding<std::int64_t> binding);

 private:
  void showValue();
  void commit();
  ValueBinding<std::int64_t> binding_;
  std::int64_t minimum_;
  std::int64_t maximum_;
  bool isEditing_ = false;
};

class SplatMaxSplatsControl : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    ValueBinding<std::int64_t> maxSplats;
  };
  static QString labelText();
  explicit SplatMaxSplatsControl(QWidget* parent = nullptr);
  // Shows the clamped value, unless the user is typing in the field.
  void setInputs(Inputs inputs);
  QLineEdit* field() const;

 private:
  Inputs inputs_;
  ClampedCountField* field_;
};

// The training steps: the presets, selected only when the bound value is exactly a preset's, and
// the field.
class SplatStepsControl : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    ValueBinding<std::int64_t> steps;
  };
  static QString labelText();
  explicit SplatStepsControl(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);
  SegmentedPicker* presetPicker() const { return presets_; }
  QLineEdit* field() const { return field_; }

 private:
  void showValue();
  Inputs inputs_;
  SegmentedPicker* presets_;
  ClampedCountField* field_;
};

class OrvaneImageResolutionLimitControl : public SegmentedPicker {
  Q_OBJECT
 public:
  struct Inputs {
    ValueBinding<trainer::OrvaneImageResolutionLimit> resolutionLimit;
  };
  static QString labelText();
  explicit OrvaneImageResolutionLimitControl(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

 private:
  Inputs inputs_;
};

// How loud the estimate is: its share of the machine's memory.
enum class MemoryEstimateTone { secondary, orange, red };
MemoryEstimateTone memoryEstimateTone(const model::MemoryUsageEstimate& estimate);
QString memoryEstimateText(const model::MemoryUsageEstimate& estimate);

// The line is a label inside the view, so colouring it never changes the view's own palette.
class MemoryEstimateView : public QWidget {
  Q_OBJECT
 public:
  explicit MemoryEstimateView(QWidget* parent = nullptr);
  void setEstimate(const model::MemoryUsageEstimate& estimate);
  MemoryEstimateTone tone() const { return tone_; }
  QString text() const { return label_->text(); }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintTone();
  QLabel* label_;
  MemoryEstimateTone tone_ = MemoryEstimateTone::secondary;
};

}  // namespace nimbrel::shell
