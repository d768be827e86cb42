/*
 * Carries the user's splat limits between small widgets and the bindings their parent supplies,
 * and turns a memory estimate into a coloured line of text. `setInputs` stores a binding and shows
 * its value. An edit travels back through the binding's setter, after which the splat field reads
 * the getter again, so it ends up showing what the model holds, clamped. The memory line only
 * displays: it keeps the tone of its last estimate so that it can be recoloured when the palette
 * changes.
 */
#include "app/shell/splat_limit_controls.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLocale>

#include "app/shell/shell_style.h"

namespace nimbrel::shell {

// In-range counts pass unchanged: 0 becomes 50,000 and 60,000,000 becomes 50,000,000.
std::int64_t clampedSplatCount(std::int64_t count) {
  return std::clamp(count, minimumSplatCount, maximumSplatCount);
}

// An open popup is asked first, because the field being edited may sit in it and not in the window
// behind. For a line edit, losing the focus emits `editingFinished`, which is what brings the
// splat field to `commit`.
void endKeyWindowEditing() {
  QWidget* window = QApplication::activePopupWidget();
  if (!window) window = QApplication::activeWindow();
  if (!window) return;
  if (QWidget* focused = window->focusWidget()) focused->clearFocus();
}

QString SplatMaxSplatsControl::labelText() { return QStringLiteral("Total splats"); }

SplatMaxSplatsControl::SplatMaxSplatsControl(QWidget* parent) : QWidget(parent), field_(new QLineEdit(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(field_);
  row->addStretch(1);
  field_->setAccessibleName(QStringLiteral("Splats"));
  field_->setPlaceholderText(QStringLiteral("Splats"));
  field_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  field_->setFont(systemFont(12));
  field_->setFixedWidth(96);
  connect(field_, &QLineEdit::returnPressed, this, [] { endKeyWindowEditing(); });
  // `textEdited` comes from the user's typing and not from `setText`, so `showValue` can fill the
  // field without marking it as being edited.
  connect(field_, &QLineEdit::textEdited, this, [this] { isEditing_ = true; });
  connect(field_, &QLineEdit::editingFinished, this, &SplatMaxSplatsControl::commit);
}

// The new binding is stored even in the middle of an edit, so the coming commit writes to the
// current one; only the text is left alone.
void SplatMaxSplatsControl::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  if (!isEditing_) showValue();
}

void SplatMaxSplatsControl::showValue() {
  // Read clamped; the model keeps what it has until the user edits the field.
  const std::int64_t shown = clampedSplatCount(inputs_.maxSplats.get ? inputs_.maxSplats.get() : 0);
  // Group separators are left out, so the upper limit reads 50000000 without marks between the
  // digits.
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  const QString text = locale.toString(static_cast<qlonglong>(shown));
  // Setting the same text again would still move the cursor to the end and drop the selection and
  // the undo history.
  if (field_->text() != text) field_->setText(text);
}

// Parses with the default locale, the one `showValue` formats with. Text that is no whole number,
// or too large for 64 bits, is not written, and the field returns to the bound value. Typing 1000
// writes 50,000.
void SplatMaxSplatsControl::commit() {
  bool ok = false;
  const qlonglong typed = QLocale().toLongLong(field_->text().trimmed(), &ok);
  // Cleared before the setter runs: if the write leads back to `setInputs`, that call must be free
  // to refresh the field.
  isEditing_ = false;
  if (ok && inputs_.maxSplats.set) inputs_.maxSplats.set(clampedSplatCount(typed));
  showValue();
}

QString OrvaneImageResolutionLimitControl::labelText() { return QStringLiteral("Image size"); }

OrvaneImageResolutionLimitControl::OrvaneImageResolutionLimitControl(QWidget* parent)
    : SegmentedPicker(labelText(), 112, parent) {
  // Each segment's tag is the numeric value of its enumerator; `setInputs` relies on this to turn
  // a tag back into a limit.
  setSegments({{QStringLiteral("1920"), static_cast<std::int64_t>(trainer::OrvaneImageResolutionLimit::standard1920)},
               {QStringLiteral("Max"), static_cast<std::int64_t>(trainer::OrvaneImageResolutionLimit::max)}});
  setToolTip(tr("1920 caps Orvane training images. Max keeps each source image at its native resolution."));
}

void OrvaneImageResolutionLimitControl::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  bindSegmentedPicker(*this, inputs_.resolutionLimit,
                      [](std::int64_t tag) -> std::optional<trainer::OrvaneImageResolutionLimit> {
                        // The tag is looked up among the known limits instead of being cast, so a
                        // number that matches none gives no value.
                        for (trainer::OrvaneImageResolutionLimit limit : trainer::allImageResolutionLimits)
                          if (static_cast<std::int64_t>(limit) == tag) return limit;
                        return std::nullopt;
                      });
}

MemoryEstimateTone memoryEstimateTone(const model::MemoryUsageEstimate& estimate) {
  // An unknown memory size of 0 would make the division below meaningless, so the line stays
  // quiet.
  if (estimate.physicalMemoryBytes == 0) return MemoryEstimateTone::secondary;
  const double ratio =
      static_cast<double>(estimate.estimatedBytes) / static_cast<double>(estimate.physicalMemoryBytes);
  // The higher threshold must be tested first. On a 16 GB machine, 8 GB is a ratio of 0.5 and
  // orange, and 12 GB is 0.75 and red.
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
  paintTone();
}

void MemoryEstimateView::setEstimate(const model::MemoryUsageEstimate& estimate) {
  label_->setText(memoryEstimateText(estimate));
  tone_ = memoryEstimateTone(estimate);
  paintTone();
}

// Red and orange are fixed, while the secondary colour is taken from the palette and has to be
// worked out again when the theme changes.
void MemoryEstimateView::paintTone() {
  QColor color;
  switch (tone_) {
    case MemoryEstimateTone::red: color = QColor(0xff, 0x3b, 0x30); break;
    case MemoryEstimateTone::orange: color = QColor(0xff, 0x95, 0x00); break;
    case MemoryEstimateTone::secondary: color = secondaryColor(palette()); break;
  }
  // The ARGB form keeps the alpha; the secondary colour is partly transparent and would turn solid
  // without it.
  label_->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
}

void MemoryEstimateView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintTone();
}

}  // namespace nimbrel::shell
