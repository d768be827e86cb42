/*
 * Shows a column of clickable rows below a heading, one row for each workspace it is given.
 * Setting a new list discards the old rows and builds fresh ones, and a click passes the row's own
 * copy of its entry to the callback from the constructor. The layout is the sole record of which
 * rows exist, so rows() reads them back from it. A row keeps its full name and path and cuts the
 * visible text again on each resize.
 */
#include "app/shell/pickers/recent_workspaces_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/shell/pickers/picker_card.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

QString recentWorkspaceDisplayPath(const model::RecentWorkspace& workspace) {
  return abbreviatedPath(std::filesystem::path(workspace.path));
}

// name_ and path_ hold the full texts, which the tooltip and the accessors use; the labels get
// copies cut to the width.
RecentWorkspaceRow::RecentWorkspaceRow(const model::RecentWorkspace& workspace, QWidget* parent)
    : QPushButton(parent),
      name_(QString::fromStdString(workspace.name)),
      path_(recentWorkspaceDisplayPath(workspace)) {
  setObjectName(QStringLiteral("recentWorkspaceRow"));
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(QStringLiteral("Open recent workspace ") + path_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(8);
  icon_ = new QLabel(this);
  icon_->setFixedWidth(24);
  icon_->setAlignment(Qt::AlignCenter);
  row->addWidget(icon_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  nameLabel_ = new QLabel(this);
  nameLabel_->setFont(systemFont(12, QFont::Medium));
  pathLabel_ = new QLabel(this);
  pathLabel_->setFont(shellFont(ShellFont::cardSubtitle));
  texts->addWidget(nameLabel_);
  texts->addWidget(pathLabel_);
  row->addLayout(texts, 1);
  arrow_ = new QLabel(this);
  row->addWidget(arrow_);
  for (QLabel* label : {icon_, nameLabel_, pathLabel_, arrow_})
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A push button works out its size hint from its own text and icon, not from a layout placed
  // inside it, so the height is taken from the layout.
  setFixedHeight(row->sizeHint().height());
  setToolTip(name_ + QStringLiteral("\n") + path_);
  paintSymbols();
  elide();
}

QString RecentWorkspaceRow::nameText() const { return name_; }
QString RecentWorkspaceRow::pathText() const { return path_; }

// One line each, cut in the middle.
void RecentWorkspaceRow::elide() {
  // Both labels sit in the same column and so share one width. The constructor's call comes before
  // the row has its final size; resizeEvent() cuts the texts again once it does.
  const int room = std::max(0, nameLabel_->width());
  nameLabel_->setText(nameLabel_->fontMetrics().elidedText(name_, Qt::ElideMiddle, room));
  pathLabel_->setText(pathLabel_->fontMetrics().elidedText(path_, Qt::ElideMiddle, room));
}

void RecentWorkspaceRow::paintSymbols() {
  const QColor secondary = secondaryColor(palette());
  icon_->setPixmap(symbolPixmap(QStringLiteral("clock.arrow.circlepath"), 16, secondary, devicePixelRatioF()));
  arrow_->setPixmap(symbolPixmap(QStringLiteral("arrow.up.right"), 12, secondary, devicePixelRatioF()));
  // A style sheet, because a button's children do not keep a palette colour of their own here.
  pathLabel_->setStyleSheet(QStringLiteral("color: %1").arg(secondary.name(QColor::HexArgb)));
}

// The button's own painting is skipped, so no button frame is drawn over the card background. The
// fill is at 0.7 opacity, fainter than a full card.
void RecentWorkspaceRow::paintEvent(QPaintEvent*) { paintPickerCardBackground(this, 0.7); }

void RecentWorkspaceRow::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  elide();
}

void RecentWorkspaceRow::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // The symbols and the path's style sheet carry a fixed colour, so they are made again for the
  // new palette.
  if (event->type() == QEvent::PaletteChange) paintSymbols();
}

RecentWorkspacesView::RecentWorkspacesView(
    std::function<void(const model::RecentWorkspace&)> openWorkspace, QWidget* parent)
    : QWidget(parent), openWorkspace_(std::move(openWorkspace)) {
  setObjectName(QStringLiteral("recentWorkspaces"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(6);
  auto* heading = new QLabel(QStringLiteral("Recent"), this);
  QFont font = shellFont(ShellFont::sectionLabel);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  heading->setFont(font);
  heading->setContentsMargins(2, 0, 0, 0);
  QPalette quiet = heading->palette();
  quiet.setColor(QPalette::WindowText, secondaryColor(palette()));
  heading->setPalette(quiet);
  // The heading shares the layout with the rows and stays in place when the list is replaced,
  // because rows() leaves it out.
  layout_->addWidget(heading);
}

void RecentWorkspacesView::setWorkspaces(const std::vector<model::RecentWorkspace>& workspaces) {
  // rows() returns a vector of its own, so taking rows out of the layout does not disturb this
  // loop. Deletion waits for the event loop, so a row must leave the layout and be hidden now;
  // otherwise it would still be listed and shown beside its replacement.
  for (RecentWorkspaceRow* row : rows()) {
    layout_->removeWidget(row);
    row->hide();
    row->deleteLater();  // a row may be the one whose click is being handled
  }
  for (const model::RecentWorkspace& workspace : workspaces) {
    auto* row = new RecentWorkspaceRow(workspace, this);
    // The entry is captured by value, since the caller's vector may be gone or changed by the time
    // of a click.
    connect(row, &QPushButton::clicked, this, [this, workspace] {
      if (openWorkspace_) openWorkspace_(workspace);
    });
    layout_->addWidget(row);
  }
}

std::vector<RecentWorkspaceRow*> RecentWorkspacesView::rows() const {
  std::vector<RecentWorkspaceRow*> found;
  for (int i = 0; i < layout_->count(); ++i) {
    // The cast gives null for the heading, which skips it. The rows come out in layout order,
    // which is the order of the list last set.
    if (auto* row = qobject_cast<RecentWorkspaceRow*>(layout_->itemAt(i)->widget())) found.push_back(row);
  }
  return found;
}

}  // namespace nimbrel::shell
