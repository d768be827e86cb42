/*
 * Shows and edits a number of seconds that is stored outside the widgets and reached through a get
 * and set binding. Typing goes from the text field through parseSeconds and effectiveSeconds into
 * the setter, while the arrow keys and the chevrons share steppedSeconds but start from different
 * numbers: the text and the bound value. Values come back through setInputs, which isEditing_
 * keeps from replacing text that is being typed. The outer control passes its inputs on to the
 * field and derives from them which chevrons are enabled.
 */
#include "app/shell/controls/duration_limit_control.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace {

// `value + by`, or none when the sum leaves the range of the type.
std::optional<std::int64_t> checkedSum(std::int64_t value, int by) {
  std::int64_t sum = 0;
  // The builtin returns true on overflow, so the largest value plus 1 gives none instead of
  // undefined signed overflow.
  if (__builtin_add_overflow(value, static_cast<std::int64_t>(by), &sum)) return std::nullopt;
  return sum;
}

// The next value of a one-second step from `base`: none when it would go below 1 or out of range.
std::optional<std::int64_t> steppedSeconds(std::int64_t base, int by, std::optional<std::int64_t> maximum) {
  // The base is resolved first, so an unset cap of 0 with a maximum of 120 steps down to 119, not
  // to -1.
  std::optional<std::int64_t> next = checkedSum(effectiveSeconds(base, maximum), by);
  if (!next || *next < 1) return std::nullopt;
  // A step up at the maximum is clamped, not refused: 31 with a maximum of 31 becomes 32, then 31
  // again, and the callers still write it.
  if (maximum) *next = std::min(*next, *maximum);
  return next;
}

QString decimal(std::int64_t value) { return QString::number(static_cast<qlonglong>(value)); }

}  // namespace

std::int64_t effectiveSeconds(std::int64_t value, std::optional<std::int64_t> maximumSeconds) {
  if (!maximumSeconds) return std::max<std::int64_t>(value, 0);
  // Zero and negative values mean an unset cap: -3 with a maximum of 120 gives 120, just as 121
  // does through the clamp below.
  if (value <= 0) return *maximumSeconds;
  return std::min(value, *maximumSeconds);
}

std::optional<std::int64_t> parseSeconds(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // Index of the first digit, which skips one sign at most; in "+-5" the second sign then fails
  // the digit check.
  qsizetype digitsStart = 0;
  const bool negative = trimmed.front() == QLatin1Char('-');
  if (negative || trimmed.front() == QLatin1Char('+')) digitsStart = 1;
  // A sign with nothing after it is not a number.
  if (digitsStart == trimmed.size()) return std::nullopt;
  for (qsizetype i = digitsStart; i < trimmed.size(); ++i) {
    const QChar c = trimmed.at(i);
    // Compares with the ASCII range because QChar::isDigit would also accept the digits of other
    // scripts.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  // Only ASCII digits are left, so the Latin-1 bytes are the text; from_chars reads the minus
  // sign itself, which keeps the most negative value in range.
  const std::string number =
      ((negative ? QStringLiteral("-") : QString()) + trimmed.mid(digitsStart)).toStdString();
  // from_chars does not take a leading plus, so the text above is rebuilt with a minus only.
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for the type arrives here as an error, so it is refused and not clamped.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

ArrowSteppingTextField::ArrowSteppingTextField(QWidget* parent) : QLineEdit(parent) {}

void ArrowSteppingTextField::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers commandKeys = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  // Shift and the keypad flag are not in the mask, so arrows carrying them still step.
  if (event->modifiers() & commandKeys) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (onStep) onStep(event->key() == Qt::Key_Up ? 1 : -1);
      event->accept();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // With a handler set, the key never reaches QLineEdit, so returnPressed is not emitted;
      // accepting the event also keeps it from going on to the parent widget.
      if (onReturn) {
        onReturn();
        event->accept();
        return;
      }
      break;
    default:
      break;
  }
  QLineEdit::keyPressEvent(event);
}

void ArrowSteppingTextField::focusOutEvent(QFocusEvent* event) {
  // The base class runs for each reason, since it has its own focus state to update even when the
  // edit goes on.
  QLineEdit::focusOutEvent(event);
  // Another window becoming active, or a popup menu opening, leaves this field the focus of its
  // own window: the edit goes on when the user comes back.
  if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
  emit editingEnded();
}

KeyboardSteppingSecondsField::KeyboardSteppingSecondsField(QWidget* parent)
    : QWidget(parent), field_(new ArrowSteppingTextField(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(field_);
  field_->setPlaceholderText(QStringLiteral("Seconds"));
  field_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  field_->setFont(systemFont(12));
  field_->setFrame(true);
  field_->setAttribute(Qt::WA_MacSmallSize);
  // The callbacks live in the child field, so they hold a guarded pointer that turns null when
  // this widget is destroyed.
  QPointer<KeyboardSteppingSecondsField> self(this);
  field_->onStep = [self](int by) {
    if (self) self->step(by);
  };
  field_->onReturn = [self] {
    if (self) self->endEditingInWindow();
  };
  // textEdited, unlike textChanged, is not emitted by setText, so showText never starts an edit.
  connect(field_, &QLineEdit::textEdited, this, &KeyboardSteppingSecondsField::textEdited);
  connect(field_, &ArrowSteppingTextField::editingEnded, this, &KeyboardSteppingSecondsField::endEditing);
}

std::int64_t KeyboardSteppingSecondsField::boundSeconds() const {
  // Without a getter the value reads as 0, which effectiveSeconds treats as unset.
  return inputs_.seconds.get ? inputs_.seconds.get() : 0;
}

void KeyboardSteppingSecondsField::showText(std::int64_t seconds) {
  const QString text = decimal(seconds);
  // setText moves the cursor to the end and drops the selection and undo history, so it is skipped
  // when the text is already right.
  if (field_->text() != text) field_->setText(text);
}

void KeyboardSteppingSecondsField::setInputs(Inputs inputs) {
  // Stored even during an edit, so that the next keystroke uses the latest setter and maximum.
  inputs_ = std::move(inputs);
  if (isEditing_) return;
  showText(effectiveSeconds(boundSeconds(), inputs_.maximumSeconds));
}

void KeyboardSteppingSecondsField::step(int by) {
  // Text such as "abc" does not parse, and the step then starts from the bound value.
  const std::int64_t base = parseSeconds(field_->text()).value_or(boundSeconds());
  const std::optional<std::int64_t> next = steppedSeconds(base, by, inputs_.maximumSeconds);
  if (!next) return;
  if (inputs_.seconds.set) inputs_.seconds.set(*next);
  // Needed during an edit, when setInputs leaves the text alone; isEditing_ itself is not changed
  // by a step.
  showText(*next);
}

void KeyboardSteppingSecondsField::textEdited(const QString& text) {
  isEditing_ = true;
  // The clamped number is stored but the text stays: with a maximum of 120, typing "999999" writes
  // 9, 99 and then 120 for each further digit. Text that does not parse writes nothing.
  if (std::optional<std::int64_t> typed = parseSeconds(text); typed && inputs_.seconds.set)
    inputs_.seconds.set(effectiveSeconds(*typed, inputs_.maximumSeconds));
}

void KeyboardSteppingSecondsField::endEditing() {
  const std::int64_t value =
      effectiveSeconds(parseSeconds(field_->text()).value_or(boundSeconds()), inputs_.maximumSeconds);
  if (inputs_.seconds.set) inputs_.seconds.set(value);
  showText(value);
  // Cleared last, so during an edit a setInputs call made from within the setter does not touch
  // the text before the final value is shown.
  isEditing_ = false;
}

void KeyboardSteppingSecondsField::endEditingInWindow() {
  // Return leaves the window without a focused view, which ends the edit and commits it.
  QWidget* focused = window() ? window()->focusWidget() : nullptr;
  // Clearing the focus sends the field a focus-out event, which emits editingEnded and so runs
  // endEditing.
  if (focused) focused->clearFocus();
}

QString SuperUserDurationLimitControl::labelText() { return QStringLiteral("Max Cap"); }

SuperUserDurationLimitControl::SuperUserDurationLimitControl(QWidget* parent) : QWidget(parent) {
  setToolTip(QStringLiteral(
      "Maximum video duration in seconds. Defaults to the selected video duration and cannot exceed it."));
  setAccessibleName(labelText());
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(5);
  field_ = new KeyboardSteppingSecondsField(this);
  field_->setFixedWidth(72);
  row->addWidget(field_, 0, Qt::AlignVCenter);

  auto makeChevron = [this](const QString& accessibleName, const QString& toolTip, int by) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    // The whole 16 x 10 frame takes the click.
    button->setFixedSize(16, 10);
    button->setIconSize(QSize(10, 10));
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
    button->setAccessibleName(accessibleName);
    button->setToolTip(toolTip);
    // Calls the step of this control, not the one of the field, so a click starts from the bound
    // value.
    connect(button, &QToolButton::clicked, this, [this, by] { step(by); });
    return button;
  };
  auto* chevrons = new QVBoxLayout;
  chevrons->setContentsMargins(0, 0, 0, 0);
  chevrons->setSpacing(0);
  up_ = makeChevron(QStringLiteral("Increase max cap"), QStringLiteral("Increase max cap by one second"), 1);
  down_ = makeChevron(QStringLiteral("Decrease max cap"), QStringLiteral("Decrease max cap by one second"), -1);
  chevrons->addWidget(up_, 0, Qt::AlignHCenter);
  chevrons->addWidget(down_, 0, Qt::AlignHCenter);
  row->addLayout(chevrons);
  // addLayout takes no alignment argument, so it is set afterwards.
  row->setAlignment(chevrons, Qt::AlignVCenter);

  unit_ = new QLabel(QStringLiteral("secs"), this);
  unit_->setFont(systemFont(12));
  row->addWidget(unit_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  // Uses both buttons and the unit label, so it must come after all three are created.
  paintSymbols();
}

void SuperUserDurationLimitControl::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

void SuperUserDurationLimitControl::refresh() {
  field_->setInputs(inputs_);
  const std::int64_t bound = inputs_.seconds.get ? inputs_.seconds.get() : 0;
  const std::optional<std::int64_t> maximum = inputs_.maximumSeconds;
  // With a maximum of 120, an unset cap already shows 120, so up is off for 0 as well as for 120.
  up_->setEnabled(!maximum || (bound > 0 && bound < *maximum));
  // The lowest value a step down may reach is 1, so it needs at least 2 to start from.
  down_->setEnabled(effectiveSeconds(bound, maximum) >= 2);
}

void SuperUserDurationLimitControl::step(int by) {
  const std::int64_t bound = inputs_.seconds.get ? inputs_.seconds.get() : 0;
  const std::optional<std::int64_t> next = steppedSeconds(bound, by, inputs_.maximumSeconds);
  if (!next) return;
  if (inputs_.seconds.set) inputs_.seconds.set(*next);
  // Reads the binding again, so the chevrons follow the new value even when the setter does not
  // call setInputs.
  refresh();
}

void SuperUserDurationLimitControl::paintSymbols() {
  const QPalette& colors = palette();
  for (auto [button, name] : {std::pair{up_, QStringLiteral("chevron.up")},
                              std::pair{down_, QStringLiteral("chevron.down")}}) {
    QIcon icon;
    icon.addPixmap(symbolPixmap(name, 10, secondaryColor(colors), devicePixelRatioF()), QIcon::Normal);
    // A fainter pixmap of its own for the disabled state, in place of the one Qt would derive.
    icon.addPixmap(symbolPixmap(name, 10, secondaryColor(colors, 0.35), devicePixelRatioF()), QIcon::Disabled);
    button->setIcon(icon);
  }
  // HexArgb keeps the alpha of the color, which a plain hex name would lose.
  unit_->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryColor(colors).name(QColor::HexArgb)));
}

void SuperUserDurationLimitControl::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The colors are baked into the pixmaps and the style sheet, so both are made again for a new
  // palette.
  if (event->type() == QEvent::PaletteChange) paintSymbols();
}

}  // namespace nimbrel::shell
