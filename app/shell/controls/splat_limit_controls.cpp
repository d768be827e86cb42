/*
 * Edits a run's limits through bindings and shows its memory estimate in a matching colour.
 * setInputs stores a binding and redraws from its getter; a user's edit goes out through the
 * setter. The number fields and the step presets then read the getter again, so they show what the
 * owner kept, not what was entered. Presets and field in the steps control share one binding: a
 * picked preset refreshes both, while a typed number reaches the presets at the next setInputs.
 */
#include "app/shell/controls/splat_limit_controls.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>

#include "app/shell/style/shell_style.h"

namespace nimbrel::shell {

// For example, 10 becomes 50,000 and 80,000,000 becomes 50,000,000.
std::int64_t clampedSplatCount(std::int64_t count) {
  return std::clamp(count, minimumSplatCount, maximumSplatCount);
}

void endKeyWindowEditing() {
  QWidget* window = QApplication::activePopupWidget();
  // An open popup comes first, since the field being edited may sit in it and not in the window
  // beneath.
  if (!window) window = QApplication::activeWindow();
  if (!window) return;
  if (QWidget* focused = window->focusWidget()) focused->clearFocus();
}

std::int64_t clampedTrainingSteps(std::int64_t steps) {
  return std::clamp(steps, minimumTrainingSteps, maximumTrainingSteps);
}

std::optional<SplatStepPreset> splatStepPreset(std::int64_t steps) {
  for (const SplatStepPreset& preset : splatStepPresets)
    if (preset.steps == steps) return preset;
  return std::nullopt;
}

ClampedCountField::ClampedCountField(QString title, int width, std::int64_t minimum, std::int64_t maximum,
                                     QWidget* parent)
    : QLineEdit(parent), minimum_(minimum), maximum_(maximum) {
  setAccessibleName(title);
  setPlaceholderText(title);
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setFont(systemFont(12));
  setFixedWidth(width);
  connect(this, &QLineEdit::returnPressed, this, [] { endKeyWindowEditing(); });
  // textEdited fires for the user's edits but not for setText, so showValue never marks the field
  // as being edited.
  connect(this, &QLineEdit::textEdited, this, [this] { isEditing_ = true; });
  connect(this, &QLineEdit::editingFinished, this, &ClampedCountField::commit);
}

// The new binding is stored even during an edit, so the commit writes through the latest one; only
// the redraw waits.
void ClampedCountField::setBinding(ValueBinding<std::int64_t> binding) {
  binding_ = std::move(binding);
  if (!isEditing_) showValue();
}

// Without a getter the minimum is shown. A bound 500 in the steps field appears as 1000.
void ClampedCountField::showValue() {
  // Read clamped; the owner keeps what it has until the user edits the field.
  const std::int64_t shown = std::clamp(binding_.get ? binding_.get() : minimum_, minimum_, maximum_);
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  const QString shownText = locale.toString(static_cast<qlonglong>(shown));
  // setText moves the cursor and clears the undo history, so it is skipped when the text already
  // matches.
  if (text() != shownText) setText(shownText);
}

// A typed 45000 in the steps field is written as 30,000. Text that does not parse writes nothing,
// and showValue puts the bound value back.
void ClampedCountField::commit() {
  bool ok = false;
  const qlonglong typed = QLocale().toLongLong(text().trimmed(), &ok);
  // Cleared before the write: if the setter leads back to setBinding, that call must be able to
  // redraw the field.
  isEditing_ = false;
  // A copy: the write may hand this field a new binding while it runs.
  if (const auto set = binding_.set; ok && set) set(std::clamp<std::int64_t>(typed, minimum_, maximum_));
  showValue();
}

QString SplatMaxSplatsControl::labelText() { return QStringLiteral("Total splats"); }

SplatMaxSplatsControl::SplatMaxSplatsControl(QWidget* parent)
    : QWidget(parent), field_(new ClampedCountField(QStringLiteral("Splats"), 96, minimumSplatCount,
                                                    maximumSplatCount, this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(field_);
  row->addStretch(1);
}

void SplatMaxSplatsControl::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  field_->setBinding(inputs_.maxSplats);
}

QLineEdit* SplatMaxSplatsControl::field() const { return field_; }

QString SplatStepsControl::labelText() { return QStringLiteral("Splat steps"); }

SplatStepsControl::SplatStepsControl(QWidget* parent)
    : QWidget(parent),
      presets_(new SegmentedPicker(QStringLiteral("Preset"), 176, this)),
      field_(new ClampedCountField(QStringLiteral("Steps"), 60, minimumTrainingSteps, maximumTrainingSteps, this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* label = new QLabel(labelText(), this);
  label->setFont(systemFont(12));
  row->addWidget(label);
  row->addWidget(presets_, 0, Qt::AlignVCenter);
  row->addWidget(field_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  presets_->setAttribute(Qt::WA_MacSmallSize);
  std::vector<Segment> segments;
  // Each segment's tag is the step count itself, so a picked tag can be written without a lookup.
  // The label is a string_view, hence the explicit length.
  for (const SplatStepPreset& preset : splatStepPresets) segments.push_back({QString::fromUtf8(preset.label.data(), static_cast<qsizetype>(preset.label.size())), preset.steps});
  presets_->setSegments(std::move(segments));
  presets_->onSelect = [this](std::int64_t steps) {
    // A copy: the write may hand this control new inputs while it runs.
    if (const auto set = inputs_.steps.set) set(steps);
    // Reads the value back, so if the owner kept another one the clicked preset does not stay
    // checked.
    showValue();
  };
}

void SplatStepsControl::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  showValue();
}

// A bound 10,000 checks "Medium" and shows 10000. A bound 12,000 checks nothing and shows 12000; a
// bound 500 checks nothing while the field shows 1000.
void SplatStepsControl::showValue() {
  // The selection reads the bound value as it is: a value outside the range matches no preset.
  std::optional<std::int64_t> selected;
  if (inputs_.steps.get)
    if (std::optional<SplatStepPreset> preset = splatStepPreset(inputs_.steps.get())) selected = preset->steps;
  presets_->setSelection(selected);
  field_->setBinding(inputs_.steps);
}

QString OrvaneImageResolutionLimitControl::labelText() { return QStringLiteral("Image size"); }

OrvaneImageResolutionLimitControl::OrvaneImageResolutionLimitControl(QWidget* parent)
    : SegmentedPicker(labelText(), 112, parent) {
  // The tags are the enum's numeric values, which setInputs turns back into limits.
  setSegments({{QStringLiteral("1920"), static_cast<std::int64_t>(trainer::OrvaneImageResolutionLimit::standard1920)},
               {QStringLiteral("Max"), static_cast<std::int64_t>(trainer::OrvaneImageResolutionLimit::max)}});
  setToolTip(tr("1920 caps Orvane training images. Max keeps each source image at its native resolution."));
}

void OrvaneImageResolutionLimitControl::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  // The picker keeps a copy of the setter but reads the getter just once here, so a value changed
  // elsewhere shows only after another setInputs.
  bindSegmentedPicker(*this, inputs_.resolutionLimit,
                      [](std::int64_t tag) -> std::optional<trainer::OrvaneImageResolutionLimit> {
                        // Searching the known limits instead of casting the tag means an unknown
                        // number gives none, and nothing is written.
                        for (trainer::OrvaneImageResolutionLimit limit : trainer::allImageResolutionLimits)
                          if (static_cast<std::int64_t>(limit) == tag) return limit;
                        return std::nullopt;
                      });
}

MemoryEstimateTone memoryEstimateTone(const model::MemoryUsageEstimate& estimate) {
  // With the memory size unknown there is no share to judge; dividing by zero would turn a nonzero
  // estimate red.
  if (estimate.physicalMemoryBytes == 0) return MemoryEstimateTone::secondary;
  const double ratio =
      static_cast<double>(estimate.estimatedBytes) / static_cast<double>(estimate.physicalMemoryBytes);
  // The higher threshold is tested first, or red could never be reached. On a 16 GB machine an
  // estimate of 4 GB (0.25) stays secondary, 8 GB (0.5) is orange and 12 GB (0.75) is red.
  if (ratio >= 0.65) return MemoryEstimateTone::red;
  if (ratio >= 0.45) return MemoryEstimateTone::orange;
  return MemoryEstimateTone::secondary;
}

QString memoryEstimateText(const model::MemoryUsageEstimate& estimate) {
  return QStringLiteral("RAM usage ~ ") + QString::fromStdString(model::memoryText(estimate.estimatedBytes)) +
         QStringLiteral(" (") + QString::fromStdString(estimate.detail) + QStringLiteral(")");
}

MemoryEstimateView::MemoryEstimateView(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(label_);
  label_->setFont(systemFont(12));
  label_->setWordWrap(true);
  // Gives the label its secondary colour before any estimate arrives.
  paintTone();
}

void MemoryEstimateView::setEstimate(const model::MemoryUsageEstimate& estimate) {
  label_->setText(memoryEstimateText(estimate));
  // The tone has to be stored before paintTone, which reads it; it also lets a later palette
  // change repaint without the estimate.
  tone_ = memoryEstimateTone(estimate);
  paintTone();
}

void MemoryEstimateView::paintTone() {
  QColor color;
  switch (tone_) {
    case MemoryEstimateTone::red: color = QColor(0xff, 0x3b, 0x30); break;
    case MemoryEstimateTone::orange: color = QColor(0xff, 0x95, 0x00); break;
    case MemoryEstimateTone::secondary: color = secondaryColor(palette()); break;
  }
  // HexArgb keeps the colour's alpha, which the plain name would drop.
  label_->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
}

void MemoryEstimateView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Only the secondary tone comes from the palette; red and orange are fixed and come out the
  // same.
  if (event->type() == QEvent::PaletteChange) paintTone();
}

}  // namespace nimbrel::shell
