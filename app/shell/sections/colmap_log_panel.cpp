/*
 * Presents the COLMAP log under a header with a state chip and a show/hide button. refresh()
 * redraws the header from the model and the window's flag, and runs on both model signals, on the
 * toggle and on a palette change. The flag lives outside the panel, so the box's own visibility
 * serves as the memory of what was shown last. The text is loaded only when the box opens or when
 * the log changes while it is open; a closed box keeps its old text until then.
 */
#include "app/shell/sections/colmap_log_panel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"
#include "app/shell/main-window/transitions.h"

namespace nimbrel::shell {

namespace {

using Case = records::WorkspaceStepState::Case;

// The box's rounded card: the text background at half opacity and a faint border.
class LogBox : public QFrame {
 public:
  explicit LogBox(QWidget* parent) : QFrame(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The inset of half a pixel keeps the 1-wide border inside the widget: on a width of 100 the
    // path runs from 0.5 to 99.5 and the stroke covers 0 to 100. On the bare rectangle its outer
    // half would be clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    QColor fill = palette().color(QPalette::Base);
    fill.setAlphaF(0.5f);
    painter.fillPath(path, fill);
    painter.setPen(QPen(secondaryColor(palette(), 0.12), 1));
    painter.drawPath(path);
  }
};

}  // namespace

ColmapLogState colmapLogState(const records::WorkspaceStepState& state, const QPalette& palette) {
  switch (state.state) {
    case Case::valid: return {QStringLiteral("Completed"), QStringLiteral("checkmark.circle.fill"), systemGreen};
    case Case::running:
      return {QStringLiteral("Running"), QStringLiteral("circle.dotted"), palette.color(QPalette::Highlight)};
    case Case::failed: return {QStringLiteral("Failed"), QStringLiteral("xmark.circle.fill"), systemRed};
    // Both leave the switch for the "Stopped" chip below, which would also catch a state added
    // later without a case here.
    case Case::missing:
    case Case::stale: break;
  }
  return {QStringLiteral("Stopped"), QStringLiteral("pause.circle"), secondaryColor(palette)};
}

ColmapLogPanel::ColmapLogPanel(model::NimbrelStudioModel& appModel, BoolBinding isShowingLog, QWidget* parent)
    : QWidget(parent), model_(appModel), isShowingLog_(std::move(isShowingLog)) {
  setObjectName(QStringLiteral("colmapLogPanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* header = new QHBoxLayout;
  caption_ = new QLabel(QStringLiteral("COLMAP log"), this);
  caption_->setFont(shellFont(ShellFont::caption));
  header->addWidget(caption_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  chipIcon_ = new QLabel(this);
  header->addWidget(chipIcon_, 0, Qt::AlignVCenter);
  chip_ = new QLabel(this);
  chip_->setObjectName(QStringLiteral("colmapLogState"));
  chip_->setFont(shellFont(ShellFont::caption));
  header->addWidget(chip_, 0, Qt::AlignVCenter);
  header->addSpacing(6);
  toggle_ = new QPushButton(this);
  toggle_->setObjectName(QStringLiteral("colmapLogToggle"));
  toggle_->setFont(shellFont(ShellFont::emphasis));
  toggle_->setAttribute(Qt::WA_MacSmallSize);
  toggle_->setAutoDefault(false);
  connect(toggle_, &QPushButton::clicked, this, &ColmapLogPanel::toggleColmapLog);
  header->addWidget(toggle_, 0, Qt::AlignVCenter);
  column->addLayout(header);

  box_ = new LogBox(this);
  box_->setObjectName(QStringLiteral("colmapLogBox"));
  box_->setMinimumHeight(88);
  box_->setMaximumHeight(128);
  auto* inset = new QVBoxLayout(box_);
  inset->setContentsMargins(7, 7, 7, 7);
  text_ = new QPlainTextEdit(box_);
  text_->setObjectName(QStringLiteral("colmapLogText"));
  text_->setReadOnly(true);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setFont(shellFont(ShellFont::log));
  // A bar that is always there keeps the text width constant, so lines do not wrap anew once the
  // log outgrows the box. Long lines wrap, hence no horizontal bar.
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The viewport and the style sheet both have to give up their background, or the card painted by
  // LogBox would be covered.
  text_->viewport()->setAutoFillBackground(false);
  text_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  inset->addWidget(text_);
  column->addWidget(box_);
  // Hidden before the first refresh(), which then sees a box that was not shown and loads the text
  // if the flag is already on.
  box_->setVisible(false);

  // The box follows every new text, whatever the reader scrolled to.
  connect(&model_, &model::NimbrelStudioModel::operationLogChanged, this, [this] {
    if (box_->isVisibleTo(this)) showLogText();
  });
  using M = model::NimbrelStudioModel;
  for (auto signal : {&M::sfmStateChanged, &M::operationLogChanged})
    connect(&model_, signal, this, &ColmapLogPanel::refresh);
  refresh();
}

void ColmapLogPanel::toggleColmapLog() {
  // An incomplete binding makes the click change nothing. refresh() follows directly because no
  // signal connected here reports the flag.
  if (isShowingLog_.get && isShowingLog_.set) isShowingLog_.set(!isShowingLog_.get());
  refresh();
}

void ColmapLogPanel::showLogText() {
  const QString log = QString::fromStdString(model_.operationLog());
  // Equal text is not set again, since setPlainText() would drop the reader's selection. The
  // scroll to the end happens either way.
  if (text_->toPlainText() != log) text_->setPlainText(log);
  scrollColmapLogToBottom();
}

void ColmapLogPanel::scrollColmapLogToBottom() {
  QScrollBar* bar = text_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void ColmapLogPanel::refresh() {
  const ColmapLogState state = colmapLogState(model_.sfmState(), palette());
  chipIcon_->setPixmap(symbolPixmap(state.systemImage, 12, state.color, devicePixelRatioF()));
  chip_->setText(state.title);
  // HexArgb keeps the alpha of translucent colors: an opaque (10, 20, 30) becomes "#ff0a141e",
  // while the default name would lose the first two digits.
  chip_->setStyleSheet(QStringLiteral("color: %1;").arg(state.color.name(QColor::HexArgb)));
  const bool showing = isShowingLog_.get && isShowingLog_.get();
  toggle_->setText(showing ? QStringLiteral("Hide Log") : QStringLiteral("Show Log"));
  toggle_->setIcon(symbolIcon(showing ? QStringLiteral("chevron.up") : QStringLiteral("text.alignleft"),
                              palette().color(QPalette::ButtonText), 12));
  toggle_->setEnabled(!model_.operationLog().empty());
  caption_->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryColor(palette()).name(QColor::HexArgb)));
  // Has to be read before the transition changes the visibility. isVisibleTo() judges the box
  // relative to the panel, so a panel that is itself hidden does not make an open box count as
  // closed.
  const bool wasShown = box_->isVisibleTo(this);
  setVisibleWithTransition(box_, showing, TransitionEdge::top);
  // Shown now: at the log's end at once.
  if (showing && !wasShown) showLogText();
}

void ColmapLogPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The symbols and style sheets hold colors taken from the old palette, so they are made again.
  if (event->type() == QEvent::PaletteChange) refresh();
}

}  // namespace nimbrel::shell
