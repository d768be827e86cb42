/*
 * Shows a card that takes a file in two ways, from a file panel or from a drop, and sends both to
 * the same callback. A click or a key press opens the panel. A drag that carries a local file
 * lights the card up until it leaves or is dropped, with one flag driving both the title and the
 * highlight. The drop helpers share one search for the first local file, so the test on entering
 * and the load on dropping agree.
 */
#include "app/shell/pickers/view_file_picker_card.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/shell/pickers/picker_card.h"
#include "app/shell/style/shell_style.h"

namespace nimbrel::shell {

namespace {

// Goes past entries that do not qualify: with a web address first and a local file second, the
// file is returned. Missing data and data without addresses give no value.
std::optional<QUrl> firstLocalFile(const QMimeData* data) {
  if (!data || !data->hasUrls()) return std::nullopt;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) return url;
  }
  return std::nullopt;
}

}  // namespace

bool offersLocalFile(const QMimeData* data) { return firstLocalFile(data).has_value(); }

// The handler runs before this returns, and the result says whether it was called.
bool loadDroppedFileURL(const QMimeData* data, const std::function<void(const QUrl&)>& handler) {
  const std::optional<QUrl> url = firstLocalFile(data);
  if (!url) return false;
  handler(*url);
  return true;
}

ViewFilePickerCard::ViewFilePickerCard(std::function<void(const QUrl&)> onFileURL,
                                       FilePicker picker, QWidget* parent)
    : QWidget(parent), onFileURL_(std::move(onFileURL)), picker_(std::move(picker)) {
  setObjectName(QStringLiteral("viewFilePickerCard"));
  setAcceptDrops(true);
  setCursor(Qt::PointingHandCursor);
  // Strong focus lets the card be reached by Tab as well as by click, without which
  // keyPressEvent() would get no keys.
  setFocusPolicy(Qt::StrongFocus);
  setToolTip(QStringLiteral("Choose a file to view"));
  setAccessibleName(QStringLiteral("Drop or choose a file to view"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 10, 14, 10);
  layout->setSpacing(3);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("viewFileTitle"));
  title_->setFont(shellFont(ShellFont::headline));
  subtitle_ = new QLabel(QStringLiteral("Gaussian Splat and 360 Video"), this);
  subtitle_->setFont(shellFont(ShellFont::cardSubtitle));
  layout->addWidget(title_);
  layout->addWidget(subtitle_);
  paintTexts();
}

QString ViewFilePickerCard::titleText() const { return title_->text(); }

// The title depends on isDropTargeted_ and the subtitle's colour on the palette, so this runs
// after either of them changes.
void ViewFilePickerCard::paintTexts() {
  title_->setText(isDropTargeted_ ? QStringLiteral("Release to view") : QStringLiteral("Drop file to view"));
  QPalette palette = subtitle_->palette();
  palette.setColor(QPalette::WindowText, secondaryColor(this->palette()));
  subtitle_->setPalette(palette);
}

// The callback given to the picker holds a copy of onFileURL_ and not the card, so an answer can
// be handled without touching the card. An answer without a value calls nothing.
void ViewFilePickerCard::chooseFile() {
  FilePickerRequest request;
  request.chooseFolders = false;
  request.prompt = QStringLiteral("View");
  request.message = QStringLiteral("Choose a Gaussian Splat or 360 Video file.");
  // Splat files and 360 videos may be anywhere: the home folder.
  request.startFolder = panelStartFolder();
  // No filter: every file can be chosen, and the flow says what it cannot view.
  picker_(window(), request, [onFileURL = onFileURL_](std::optional<QUrl> url) {
    if (url) onFileURL(*url);
  });
}

void ViewFilePickerCard::setDropTargeted(bool targeted) {
  // Stops here when nothing changes, which saves a repaint. The flag has to be set before
  // paintTexts(), which reads it.
  if (isDropTargeted_ == targeted) return;
  isDropTargeted_ = targeted;
  paintTexts();
  update();
}

void ViewFilePickerCard::paintEvent(QPaintEvent*) {
  paintPickerCardBackground(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The inset of 0.75 is half the pen width of 1.5, so the highlight's outline lies fully inside
  // the widget and is not clipped at its edges.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), pickerCardCornerRadius,
                       pickerCardCornerRadius);
  if (isDropTargeted_) {
    QColor tint = palette().color(QPalette::Highlight);
    tint.setAlphaF(0.08f);
    painter.fillPath(shape, tint);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    painter.drawPath(shape);
  }
}

void ViewFilePickerCard::mouseReleaseEvent(QMouseEvent* event) {
  // The position is checked on release, so a press can be called off by moving out of the card
  // before letting go.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    chooseFile();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void ViewFilePickerCard::keyPressEvent(QKeyEvent* event) {
  // Key_Return is the main key and Key_Enter the one on the keypad. Other keys go to the base
  // class, which lets them travel on to the parent.
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    chooseFile();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ViewFilePickerCard::dragEnterEvent(QDragEnterEvent* event) {
  // Refusing here means that Qt sends this card no drop for the drag, and the card stays unlit.
  if (!offersLocalFile(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  setDropTargeted(true);
}

void ViewFilePickerCard::dragLeaveEvent(QDragLeaveEvent* event) {
  setDropTargeted(false);
  QWidget::dragLeaveEvent(event);
}

void ViewFilePickerCard::dropEvent(QDropEvent* event) {
  // A drop is not followed by a leave event, so the highlight has to be cleared here. That happens
  // before the handler runs, so the card is back to normal whatever the handler does.
  setDropTargeted(false);
  if (loadDroppedFileURL(event->mimeData(), onFileURL_)) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void ViewFilePickerCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Qt hands the new palette to the card, but the subtitle has a colour of its own that must be
  // worked out again.
  if (event->type() == QEvent::PaletteChange) paintTexts();
}

}  // namespace nimbrel::shell
