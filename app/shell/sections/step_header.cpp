/*
 * Builds the header rows of the workflow steps: titles, run and cancel buttons, gears, state dots,
 * help popovers and small progress bars. The section that owns a header passes its whole state to
 * setInputs, again on each change; the header stores it, updates its widgets from it, and a later
 * click calls the action stored last. Gears and help buttons show their content in an
 * AnchoredPopover, whose close callback brings the "is open" flag back in line however it was
 * closed. The headers' symbols are tinted from the palette when they are made, so a palette change
 * has to paint them again.
 */
#include "app/shell/sections/step_header.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "app/shell/pickers/picker_card.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace {

// An 18-point plain symbol button whose whole square takes the click.
QToolButton* makeSymbolButton(QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setFixedSize(18, 18);
  button->setIconSize(QSize(12, 12));
  button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  return button;
}

// Calling an empty std::function throws, so actions that a section may leave unset go through here
// and then do nothing.
void call(const std::function<void()>& action) {
  if (action) action();
}

}  // namespace

// The bar counts in thousandths. setStepProgress scales to the same 1000, so the two have to
// change together.
QProgressBar* makeStepProgressBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  return bar;
}

void setStepProgress(QProgressBar* bar, double fraction) {
  // NaN counts as no progress.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  bar->setValue(static_cast<int>(std::lround(clamped * 1000.0)));
}

// As a Qt::Popup it is a window of its own that closes on a click outside, yet it is still a child
// of the anchor and is deleted with it.
AnchoredPopover::AnchoredPopover(QWidget* anchor) : QFrame(anchor, Qt::Popup), anchor_(anchor) {
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

// Takes ownership of the content and deletes the one shown before; handing in the same widget
// again keeps it. The popover opens centred under the anchor with a gap of 2 pixels.
void AnchoredPopover::present(QWidget* content) {
  if (content_ != content) {
    delete content_;
    content_ = content;
    if (content_) layout()->addWidget(content_);
  }
  // Has to come before the move, which uses the new width: at 260 wide the left edge lies 130 left
  // of the anchor's centre.
  adjustSize();
  // The popover is a top-level window, so its place is given in screen coordinates and not in
  // those of the anchor's parent.
  const QPoint below = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, anchor_->height()));
  move(below.x() - width() / 2, below.y() + 2);
  show();
}

// Runs for a click outside and for hide() from code alike, so an owner needs only this one
// callback to learn that the popover is gone.
void AnchoredPopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  if (onClosed_) onClosed_();
}

StateDot::StateDot(int diameter, QWidget* parent) : QWidget(parent) { setFixedSize(diameter, diameter); }

// The dot itself draws only the colour, so the tool tip and the accessible name are what carry the
// state in words.
void StateDot::setState(const QString& label, const QColor& color) {
  color_ = color;
  setToolTip(label);
  setAccessibleName(label);
  // The colour is a plain member that Qt does not watch, so the repaint has to be asked for.
  update();
}

void StateDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(rect());
}

SettingsGearButton::SettingsGearButton(QWidget* parent) : QToolButton(parent) {
  setAutoRaise(true);
  setFixedSize(18, 18);
  setIconSize(QSize(12, 12));
  setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  // The action goes first because it may change the flag that decides whether the popover shows;
  // syncPopover then follows the flag's new value. The inputs are read at click time, so the
  // connection never has to be renewed.
  connect(this, &QToolButton::clicked, this, [this] {
    call(inputs_.action);
    syncPopover();
  });
  paintSymbol();
}

// Besides storing the inputs this opens or closes the popover, so a flag changed elsewhere takes
// effect with the next inputs.
void SettingsGearButton::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  setToolTip(inputs_.help);
  setAccessibleName(inputs_.help);
  syncPopover();
}

// Makes the popover match the flag it is bound to. The flag is the truth: this method reads it,
// and only the close callback writes it.
void SettingsGearButton::syncPopover() {
  // hasPopover() comes first so that the binding is not dereferenced on a gear that has no
  // popover.
  const bool wanted = hasPopover() && inputs_.isPresented->get && inputs_.isPresented->get();
  if (!wanted) {
    if (popover_ && popover_->isVisible()) popover_->hide();
    return;
  }
  // Made on the first opening and then kept for later ones.
  if (!popover_) popover_ = new AnchoredPopover(this);
  // Closing the popover by a click outside hands the flag back to the section.
  popover_->setOnClosed([this] {
    // Reads inputs_ when the popover closes, not when it opened, so the flag written is the one
    // from the latest inputs.
    if (inputs_.isPresented && inputs_.isPresented->set) inputs_.isPresented->set(false);
  });
  // Content is built for each opening, and present() deletes the previous one. While the popover
  // is open it is left alone, so repeated setInputs calls do not replace controls the user is
  // working with.
  if (!popover_->isVisible()) popover_->present(inputs_.popoverContent(popover_));
}

void SettingsGearButton::paintSymbol() {
  setIcon(symbolIcon(QStringLiteral("gear"), secondaryColor(palette()), 12));
}

void SettingsGearButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintSymbol();
}

HelpPopoverButton::HelpPopoverButton(QString toolTip, int popoverWidth, bool secondaryTint, QWidget* parent)
    : QToolButton(parent), popoverWidth_(popoverWidth), secondaryTint_(secondaryTint),
      popover_(new AnchoredPopover(this)) {
  setAutoRaise(true);
  setToolTip(toolTip);
  setAccessibleName(toolTip);
  setIconSize(QSize(14, 14));
  popover_->setOnClosed([this] { isShowingHelp_ = false; });
  // The click flips the flag; the close callback above keeps it right when the popover was closed
  // without the button.
  connect(this, &QToolButton::clicked, this, [this] { setShowingHelp(!isShowingHelp_); });
  paintSymbol();
}

// Takes effect at the next opening; a popover that is already open keeps its text.
void HelpPopoverButton::setParagraphs(QStringList paragraphs) { paragraphs_ = std::move(paragraphs); }

// Opens or closes the help. The text column is built anew on each opening, so it shows the
// paragraphs set last.
void HelpPopoverButton::setShowingHelp(bool showing) {
  isShowingHelp_ = showing;
  if (!showing) {
    popover_->hide();
    return;
  }
  // Created without a parent; present() below puts it into the popover's layout, which takes it
  // over.
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(8);
  for (const QString& text : paragraphs_) {
    auto* label = new QLabel(text, column);
    label->setWordWrap(true);
    label->setFont(shellFont(ShellFont::body));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(label);
  }
  // The labels wrap, so their height depends on their width. It is fixed before present() measures
  // the content.
  column->setFixedWidth(popoverWidth_);
  popover_->present(column);
  // Set again at the end, so the flag is true here even if a close callback cleared it on the way.
  isShowingHelp_ = true;
}

void HelpPopoverButton::paintSymbol() {
  const QColor color = secondaryTint_ ? secondaryColor(palette()) : palette().color(QPalette::ButtonText);
  setIcon(symbolIcon(QStringLiteral("questionmark.circle"), color, 14));
}

void HelpPopoverButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintSymbol();
}

StepHeaderHelpButton::StepHeaderHelpButton(QString message, QWidget* parent)
    : HelpPopoverButton(QStringLiteral("About this step"), 260, true, parent) {
  setParagraphs({std::move(message)});
}

// Two paragraphs are always there; Background adds one and Bottom adds two, so both together give
// five.
QStringList maskHelpParagraphs(bool showsBackground, bool showsBottom) {
  QStringList paragraphs{
      QStringLiteral("Masks hide parts of prepared images so those things do not show up in the final scan."),
      QStringLiteral("Selecting People hides detected people in the frame.")};
  if (showsBackground)
    paragraphs << QStringLiteral("Background hides non-foreground areas in standard image and video inputs.");
  if (showsBottom) {
    paragraphs << QStringLiteral(
        "Bottom hides the lower half of downward-looking 360 views, useful for special rigs.");
    paragraphs << QStringLiteral("You do not need Bottom turned on to hide the person holding the device.");
  }
  return paragraphs;
}

MaskHelpButton::MaskHelpButton(QWidget* parent)
    : HelpPopoverButton(QStringLiteral("About masks"), 320, false, parent) {
  // Starts with the two general paragraphs until the owner says which options are shown.
  setShown(false, false);
}

void MaskHelpButton::setShown(bool showsBackground, bool showsBottom) {
  setParagraphs(maskHelpParagraphs(showsBackground, showsBottom));
}

StepHeader::StepHeader(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // This inner row must stay the first item of the outer layout: setInputs finds it there, as item
  // 0, to put the help button next to the title.
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(5);
  title_ = new QLabel(this);
  title_->setFont(shellFont(ShellFont::title));
  titleRow->addWidget(title_);
  row->addLayout(titleRow);
  row->addStretch(1);
  run_ = makeSymbolButton(this);
  run_->setAccessibleName(QStringLiteral("Run reconstruction"));
  run_->setToolTip(QStringLiteral("Run SFM and generate splat"));
  // Looks the action up at click time, so new inputs need no new connection.
  connect(run_, &QToolButton::clicked, this, [this] { call(inputs_.runAction); });
  row->addWidget(run_);
  gear_ = new SettingsGearButton(this);
  row->addWidget(gear_);
  finder_ = new FinderArrowButton(this);
  row->addWidget(finder_);
  dot_ = new StateDot(7, this);
  row->addWidget(dot_);
}

void StepHeader::setInputs(Inputs inputs) {
  // Sections hand their inputs in again on every model change: an unchanged help button stays,
  // and with it a help popover the user has open.
  const bool helpChanged = inputs.titleHelpText != inputs_.titleHelpText || (inputs.titleHelpText && !help_);
  // Overwrites the old inputs, so the comparison of the help texts above has to be made before it.
  inputs_ = std::move(inputs);
  // The number is formatted without the locale, so it gets no grouping: step 2 reads "2. " before
  // the title.
  title_->setText(QString::asprintf("%lld", static_cast<long long>(inputs_.number)) + QStringLiteral(". ") +
                  inputs_.title);
  if (helpChanged) {
    // Deletes the popover too, which is a child of the button. The pointer is cleared because the
    // new inputs may have no help text at all.
    delete help_;
    help_ = nullptr;
  }
  if (helpChanged && inputs_.titleHelpText) {
    help_ = new StepHeaderHelpButton(*inputs_.titleHelpText, this);
    static_cast<QHBoxLayout*>(static_cast<QHBoxLayout*>(layout())->itemAt(0)->layout())->addWidget(help_);
  }
  // No action hides the button altogether; an action that cannot run at the moment leaves it
  // visible but disabled.
  run_->setVisible(bool(inputs_.runAction));
  run_->setEnabled(inputs_.isRunEnabled);
  paintRunSymbol();
  gear_->setVisible(bool(inputs_.settingsAction));
  if (inputs_.settingsAction)
    gear_->setInputs({inputs_.settingsAction, inputs_.settingsHelp, inputs_.isShowingSettings,
                      inputs_.settingsPopover});
  finder_->setVisible(inputs_.finderPath.has_value());
  finder_->setPath(inputs_.finderPath);
  dot_->setState(inputs_.stateLabel, inputs_.color);
}

// The tint is chosen here by hand, weaker while the run is disabled, so this has to follow each
// change of isRunEnabled as well as of the palette.
void StepHeader::paintRunSymbol() {
  run_->setIcon(symbolIcon(QStringLiteral("play.fill"), secondaryColor(palette(), inputs_.isRunEnabled ? 1.0 : 0.35), 12));
}

void StepHeader::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintRunSymbol();
}

CollapsibleWorkflowHeader::CollapsibleWorkflowHeader(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 8, 6, 8);
  row->setSpacing(8);
  chevron_ = makeSymbolButton(this);
  chevron_->setFont(systemFont(12, QFont::Medium));
  connect(chevron_, &QToolButton::clicked, this, [this] { call(inputs_.toggleAction); });
  row->addWidget(chevron_);
  title_ = new QLabel(this);
  title_->setFont(shellFont(ShellFont::headline));
  row->addWidget(title_);
  metadata_ = new QLabel(this);
  metadata_->setFont(systemFont(11.5, QFont::Medium));
  metadata_->setContentsMargins(7, 2, 7, 2);
  row->addWidget(metadata_);
  warning_ = new QPushButton(this);
  warning_->setFont(systemFont(11.5, QFont::Medium));
  warning_->setFlat(true);
  warning_->setToolTip(QStringLiteral("Install COLMAP"));
  connect(warning_, &QPushButton::clicked, this, [this] { call(inputs_.warningAction); });
  row->addWidget(warning_);
  row->addStretch(1);
  collapsedStatus_ = new QLabel(this);
  collapsedStatus_->setObjectName(QStringLiteral("collapsedStatus"));
  collapsedStatus_->setFont(shellFont(ShellFont::caption));
  {
    // The tint is set on a copy of the label's palette, so that only its text colour differs.
    QPalette secondary = collapsedStatus_->palette();
    secondary.setColor(QPalette::WindowText, secondaryColor(palette()));
    collapsedStatus_->setPalette(secondary);
  }
  // The status and its bar stay hidden until setInputs finds the section collapsed with something
  // to report.
  collapsedStatus_->setVisible(false);
  row->addWidget(collapsedStatus_);
  collapsedProgress_ = makeStepProgressBar(this);
  collapsedProgress_->setObjectName(QStringLiteral("collapsedProgress"));
  collapsedProgress_->setFixedWidth(64);
  collapsedProgress_->setVisible(false);
  row->addWidget(collapsedProgress_);
  runOrCancel_ = makeSymbolButton(this);
  // One button for both roles: isRunning is read at click time and picks the action. Either way
  // the details open first.
  connect(runOrCancel_, &QToolButton::clicked, this, [this] {
    expandThen(inputs_.isRunning ? inputs_.cancelAction : inputs_.runAction);
  });
  row->addWidget(runOrCancel_);
  gear_ = new SettingsGearButton(this);
  row->addWidget(gear_);
  dot_ = new StateDot(6, this);
  row->addWidget(dot_);
}

void CollapsibleWorkflowHeader::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  const bool expanded = inputs_.isExpanded;
  chevron_->setAccessibleName((expanded ? QStringLiteral("Hide ") : QStringLiteral("Show ")) + inputs_.title +
                              QStringLiteral(" details"));
  chevron_->setToolTip(expanded ? QStringLiteral("Hide details") : QStringLiteral("Show details"));
  title_->setText(inputs_.title);
  metadata_->setVisible(inputs_.metadataLabel.has_value());
  metadata_->setText(inputs_.metadataLabel.value_or(QString()));
  metadata_->setAccessibleName(inputs_.title + QStringLiteral(" backend ") + inputs_.metadataLabel.value_or(QString()));
  warning_->setVisible(inputs_.warningLabel.has_value());
  warning_->setText(inputs_.warningLabel.value_or(QString()));
  warning_->setAccessibleName(inputs_.warningLabel.value_or(QString()));
  // A warning without an action still shows, but cannot be pressed.
  warning_->setEnabled(bool(inputs_.warningAction));
  // Shown only while collapsed; an expanded section reports its progress in its details.
  const bool showsStatus = !expanded && inputs_.collapsedStatus.has_value();
  collapsedStatus_->setVisible(showsStatus);
  collapsedProgress_->setVisible(showsStatus);
  if (showsStatus) {
    // The bar and the percentage are the same clamped value.
    const double fraction =
        std::isnan(inputs_.collapsedProgress) ? 0.0 : std::clamp(inputs_.collapsedProgress, 0.0, 1.0);
    setStepProgress(collapsedProgress_, fraction);
    const QLocale locale;
    // 0.2832 gives 28. A percentage moves slowly on a long run, so a measure such as "2,832 /
    // 10,000" takes its place when the section supplies one.
    const int percent = static_cast<int>(std::lround(fraction * 100.0));
    collapsedStatus_->setText(*inputs_.collapsedStatus + QStringLiteral(" \u00B7 ") +
                              inputs_.collapsedMeasure.value_or(locale.toString(percent) +
                                                                locale.percent()));
  }
  // While running the button is enabled whatever isRunEnabled says, because otherwise a run that
  // blocks further runs could not be cancelled.
  if (inputs_.isRunning) {
    runOrCancel_->setEnabled(true);
    runOrCancel_->setAccessibleName(QStringLiteral("Cancel ") + inputs_.title);
    runOrCancel_->setToolTip(QStringLiteral("Cancel"));
  } else {
    runOrCancel_->setEnabled(inputs_.isRunEnabled);
    runOrCancel_->setAccessibleName(inputs_.runHelp);
    runOrCancel_->setToolTip(inputs_.runHelp);
  }
  gear_->setVisible(bool(inputs_.settingsAction));
  if (inputs_.settingsAction) {
    // Wrapped so that the gear of a collapsed section opens the details before its own action
    // runs.
    auto wrapped = [this, action = inputs_.settingsAction] { expandThen(action); };
    gear_->setInputs({wrapped, inputs_.settingsHelp, inputs_.isShowingSettings, inputs_.settingsPopover});
  }
  dot_->setState(inputs_.stateLabel, inputs_.color);
  // Comes last because the symbols depend on the expanded, running and enabled values stored
  // above.
  paintSymbols();
}

// Opens the details when they are hidden and then runs the action. With the details already open
// the toggle is skipped, since it would hide them.
void CollapsibleWorkflowHeader::expandThen(const std::function<void()>& action) const {
  // Copied first: showing the details may rebuild this header's inputs.
  const std::function<void()> act = action;
  if (!inputs_.isExpanded) call(inputs_.toggleAction);
  call(act);
}

void CollapsibleWorkflowHeader::paintSymbols() {
  const QPalette& colors = palette();
  chevron_->setIcon(symbolIcon(inputs_.isExpanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                               secondaryColor(colors), 12));
  if (inputs_.isRunning)
    runOrCancel_->setIcon(symbolIcon(QStringLiteral("xmark.circle"), secondaryColor(colors), 12));
  else
    runOrCancel_->setIcon(symbolIcon(QStringLiteral("play.fill"),
                                     inputs_.isRunEnabled ? colors.color(QPalette::Highlight)
                                                          : secondaryColor(colors, 0.45),
                                     12));
  const QColor orange(255, 149, 0);
  warning_->setIcon(symbolIcon(QStringLiteral("exclamationmark.triangle.fill"), orange, 12));
  // The background is the same orange at an alpha of 36 out of 255, about 14 percent, so the text
  // stays readable on it.
  warning_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: rgba(255,149,0,36); border: none;"
                                         " border-radius: 9px; padding: 2px 7px; }")
                              .arg(orange.name()));
  // The style sheet needs the badge colour as separate channels, because a plain colour name would
  // drop the alpha and paint the badge solid.
  const QColor badge = secondaryColor(colors, 0.12);
  metadata_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,%5); border-radius: 9px; }")
                               .arg(secondaryColor(colors).name())
                               .arg(badge.red())
                               .arg(badge.green())
                               .arg(badge.blue())
                               .arg(badge.alpha()));
}

// The buttons handle their own presses, so what arrives here is a press on the free area or on a
// label. It is only remembered; the toggle waits for the release.
void CollapsibleWorkflowHeader::mousePressEvent(QMouseEvent* event) {
  pressedOnFreeArea_ = event->button() == Qt::LeftButton;
  event->accept();
}

void CollapsibleWorkflowHeader::mouseReleaseEvent(QMouseEvent* event) {
  // The release must be the left button's and lie inside the header, so dragging off before
  // letting go calls the toggle off.
  const bool toggles = pressedOnFreeArea_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressedOnFreeArea_ = false;
  event->accept();
  // Left to the end, after the press is cleared and the event accepted, because the toggle may
  // hand this header new inputs.
  if (toggles) call(inputs_.toggleAction);
}

void CollapsibleWorkflowHeader::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintSymbols();
}

SfMStepRow::SfMStepRow(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 2, 0, 2);
  column->setSpacing(6);
  auto* top = new QHBoxLayout;
  top->setSpacing(6);
  dot_ = new StateDot(6, this);
  top->addWidget(dot_);
  title_ = new QLabel(this);
  title_->setFont(systemFont(12, QFont::Medium));
  title_->setMinimumWidth(0);
  // The title takes the spare width, which keeps the action button at the right edge.
  top->addWidget(title_, 1);
  action_ = new QPushButton(this);
  action_->setFont(shellFont(ShellFont::emphasis));
  action_->setAttribute(Qt::WA_MacSmallSize);
  // Picks between cancel and run when clicked, so the button always matches the inputs handed in
  // last.
  connect(action_, &QPushButton::clicked, this, [this] {
    call(inputs_.isRunning ? inputs_.cancelAction : inputs_.runAction);
  });
  top->addWidget(action_);
  column->addLayout(top);
  elapsed_ = new QLabel(this);
  elapsed_->setFont(shellFont(ShellFont::caption));
  column->addWidget(elapsed_);
  status_ = new QLabel(this);
  status_->setFont(shellFont(ShellFont::caption));
  status_->setWordWrap(true);
  status_->setVisible(false);
  column->addWidget(status_);
  progress_ = makeStepProgressBar(this);
  column->addWidget(progress_);
}

// Fills the row from the inputs. While the step runs, the button says Cancel and is enabled
// regardless of isRunEnabled; otherwise it carries the step's own title, symbol and enabled state.
void SfMStepRow::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  dot_->setState(inputs_.stateLabel, inputs_.color);
  title_->setText(inputs_.title);
  title_->setToolTip(inputs_.title);
  if (inputs_.isRunning) {
    action_->setText(QStringLiteral("Cancel"));
    action_->setIcon(symbolIcon(QStringLiteral("xmark.circle"), palette().color(QPalette::ButtonText), 12));
    action_->setEnabled(true);
  } else {
    action_->setText(inputs_.actionTitle);
    action_->setIcon(symbolIcon(inputs_.actionSystemImage, palette().color(QPalette::ButtonText), 12));
    action_->setEnabled(inputs_.isRunEnabled);
  }
  // A step without a time shows dashes, so the line keeps its place and the row does not jump when
  // a time arrives.
  elapsed_->setText(inputs_.elapsedText.value_or(QStringLiteral("Elapsed: --")));
  elapsed_->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryColor(palette()).name()));
  status_->setText(inputs_.statusText.value_or(QString()));
  status_->setToolTip(status_->text());
  status_->setStyleSheet(elapsed_->styleSheet());
  // A missing status and an empty one both hide the line, so it leaves no gap.
  status_->setVisible(inputs_.statusText && !inputs_.statusText->isEmpty());
  // Needs the new text in place, since the height is worked out from it.
  fitStatusHeight();
  setStepProgress(progress_, inputs_.progress);
}

// A new width changes where the status text wraps, and with it the height it needs.
void SfMStepRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitStatusHeight();
}

// Reserves the height the wrapped status text needs, so that a long message is not cut off; an
// empty text reserves nothing.
void SfMStepRow::fitStatusHeight() {
  // Before its first layout the label may have no width yet; the row's own width then serves as
  // the estimate.
  const int width = status_->width() > 0 ? status_->width() : this->width();
  const int height = status_->text().isEmpty() ? 0 : status_->heightForWidth(width);
  // heightForWidth can return -1, which is taken as 0. The minimum is set only when it differs,
  // because setting it starts a new layout, which can resize the row and lead back here.
  if (status_->minimumHeight() != std::max(height, 0)) status_->setMinimumHeight(std::max(height, 0));
}

}  // namespace nimbrel::shell
