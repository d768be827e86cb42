// The limits of a splat training run as the splat options show them: the maximum splat count (a
// whole-number field clamped to 50,000 ... 50,000,000 on every read and write), the image size
// the trainer works at ("1920" or "Max") and the line with the run's estimated peak RAM, coloured
// by its share of the machine's memory. They edit only the bindings their parent gives them.
#pragma once

#include <cstdint>

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include "app/model/memory_estimates.h"
#include "app/shell/segmented_picker.h"
#include "app/shell/value_binding.h"
#include "app/trainer-runner/run_settings.h"

namespace nimbrel::shell {

inline constexpr std::int64_t minimumSplatCount = 50'000;
inline constexpr std::int64_t maximumSplatCount = 50'000'000;
std::int64_t clampedSplatCount(std::int64_t count);

// Return in a numeric field: the focused view of the active window (or of the open popover) lets
// go of the focus, which ends the edit and commits it. Nothing happens without such a window.
void endKeyWindowEditing();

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
  QLineEdit* field() const { return field_; }

 private:
  void showValue();
  void commit();
  Inputs inputs_;
  // The user has typed since the last commit: the text is theirs until then.
  bool isEditing_ = false;
  QLineEdit* field_;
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
