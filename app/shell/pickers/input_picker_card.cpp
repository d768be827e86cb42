/*
 * Turns a click, a panel answer or a drop into a video preview or a new input, and redraws the
 * card to match. A click reads the input through the binding, searches it for a video and opens
 * the preview, or falls back to the file panel when there is none. The panel's answer and a drop
 * meet in choose, which writes through the binding and then refreshes; refresh reads the binding
 * again, so the card shows what was kept and not what was offered. Nothing here watches the
 * selection, so code that changes it elsewhere has to call refresh.
 */
#include "app/shell/pickers/input_picker_card.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

#include "app/base/natural_order.h"
#include "app/base/user_folders.h"
#include "app/input-prep/media_extensions.h"
#include "app/shell/viewers/input_video_preview.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"
#include "app/shell/pickers/view_file_picker_card.h"

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

// The extension without its dot, lowercased; empty for none.
QString lowercasedExtension(const fs::path& path) {
  // A leading dot belongs to the name, so a file called just .mov yields nothing, while Clip.MOV
  // yields mov and a.tar.gz yields gz.
  QString extension = QString::fromStdString(path.extension().string());
  if (extension.startsWith(QLatin1Char('.'))) extension.remove(0, 1);
  return extension.toLower();
}

fs::path pathOf(const QUrl& url) {
  // A dropped folder arrives with a trailing slash; its last component is still its name.
  return fs::path(QDir::cleanPath(url.toLocalFile()).toStdString());
}

// A path ending in a slash has an empty file name, so /a/photos/ takes photos from its parent
// path. The root folder has no name either way and is returned whole, as "/".
QString lastPathComponent(const fs::path& path) {
  const fs::path clean = path.lexically_normal();
  const std::string name = clean.has_filename() ? clean.filename().string()
                                                 : clean.parent_path().filename().string();
  return QString::fromStdString(name.empty() ? clean.string() : name);
}

bool isHiddenName(const std::string& name) { return !name.empty() && name.front() == '.'; }

// The accent-coloured outline and tint over the whole card while a file hovers; it takes no clicks.
class DropHighlight : public QWidget {
 public:
  explicit DropHighlight(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("inputDropHighlight"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The 1.5 wide pen is centred on the path and reaches 0.75 to each side, so an inset of 0.75
    // keeps the whole stroke inside the widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), pickerCardCornerRadius,
                         pickerCardCornerRadius);
    QColor tint = palette().color(QPalette::Highlight);
    tint.setAlphaF(0.08f);
    painter.fillPath(shape, tint);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    painter.drawPath(shape);
  }
};

}  // namespace

// Judges the name without touching the disk, so callers that must tell a file from a folder check
// that themselves.
bool isInputPreviewVideo(const fs::path& path) {
  static const QStringList extensions{QStringLiteral("mov"), QStringLiteral("mp4"), QStringLiteral("m4v")};
  return extensions.contains(lowercasedExtension(path));
}

std::optional<fs::path> previewVideoPath(const fs::path& input) {
  if (isInputPreviewVideo(input)) return input;
  std::error_code error;
  // The error_code overloads report trouble instead of throwing; a missing path and an ordinary
  // file both end here without a video.
  if (!fs::is_directory(input, error) || error) return std::nullopt;
  std::vector<fs::path> videos;
  // A folder that cannot be listed, or stops listing half way, counts as holding what was read.
  for (fs::directory_iterator it(input, error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    if (isHiddenName(path.filename().string())) continue;
    // Kept apart from the loop's own error, which would end the listing at the first entry whose
    // kind cannot be read.
    std::error_code kindError;
    // An entry whose kind cannot be read counts as a file.
    const bool isFolder = entry.is_directory(kindError) && !kindError;
    // A subfolder may carry a video's name, such as 0.mov, and the name test alone would let it
    // through.
    if (isFolder || !isInputPreviewVideo(path)) continue;
    videos.push_back(path);
  }
  if (videos.empty()) return std::nullopt;
  // The iterator gives entries in no set order, so the smallest name is looked for here.
  // Dereferencing the result relies on the empty check above.
  return *std::min_element(videos.begin(), videos.end(), [](const fs::path& a, const fs::path& b) {
    return base::naturalNameLess(a.filename().string(), b.filename().string());
  });
}

QStringList inputImporterNameFilters() {
  // Listed in both cases: the panel matches names case-sensitively here.
  QStringList patterns;
  // Ten extensions make twenty patterns in a single filter, beginning "*.mov *.MOV *.mp4 *.MP4".
  // The list is wider than the preview's three: an avi can be chosen, but a click on it then opens
  // the panel again.
  for (const char* extension : {"mov", "mp4", "m4v", "avi", "mkv", "webm", "mpg", "mpeg", "3gp", "insv"}) {
    const QString lower = QString::fromLatin1(extension);
    patterns << QStringLiteral("*.") + lower << QStringLiteral("*.") + lower.toUpper();
  }
  return {QStringLiteral("Movies and folders (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')')};
}

VideoPreviewOpener inputVideoPreviewOpener() {
  return [](QWidget* window, const QUrl& url) -> QWidget* { return showInputVideoPreview(window, url); };
}

InputPickerCard::InputPickerCard(InputSelectionBinding selection, std::function<void()> clearSelection,
                                 FilePicker picker, QWidget* parent, VideoPreviewOpener openPreview,
                                 FileRevealer reveal)
    : QWidget(parent),
      selection_(std::move(selection)),
      clearSelection_(std::move(clearSelection)),
      picker_(std::move(picker)),
      openPreview_(std::move(openPreview)) {
  setObjectName(QStringLiteral("inputPickerCard"));
  setAcceptDrops(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(pickerCardContentHeight());
  // Content, tap layer and corner buttons share one grid cell. Later siblings lie on top, so the
  // tap layer covers the content and the corner buttons, made after it, still get their own
  // clicks.
  auto* layers = new QGridLayout(this);
  layers->setContentsMargins(0, 0, 0, 0);
  content_ = new PickerInfoCardContent(this);
  layers->addWidget(content_, 0, 0);
  tapLayer_ = new PickerCardTapLayer(QStringLiteral("Choose input"), std::nullopt, [this] { click(); }, this);
  layers->addWidget(tapLayer_, 0, 0);
  auto* corner = new QWidget(this);
  auto* cornerRow = new QHBoxLayout(corner);
  cornerRow->setContentsMargins(0, 14, 14, 0);
  cornerRow->setSpacing(4);
  clearButton_ = new QToolButton(corner);
  clearButton_->setObjectName(QStringLiteral("clearInputButton"));
  clearButton_->setAutoRaise(true);
  clearButton_->setFixedSize(28, 28);
  clearButton_->setIconSize(QSize(15, 15));
  clearButton_->setFont(shellFont(ShellFont::icon));
  clearButton_->setToolTip(QStringLiteral("Clear input"));
  clearButton_->setAccessibleName(QStringLiteral("Clear input"));
  // Runs the callback and nothing more: the card goes on showing the old input until refresh is
  // called.
  connect(clearButton_, &QToolButton::clicked, this, [this] {
    if (clearSelection_) clearSelection_();
  });
  cornerRow->addWidget(clearButton_, 0, Qt::AlignVCenter);
  finder_ = new FinderArrowButton(corner, std::move(reveal));
  cornerRow->addWidget(finder_, 0, Qt::AlignVCenter);
  layers->addWidget(corner, 0, 0, Qt::AlignTop | Qt::AlignRight);
  dropHighlight_ = new DropHighlight(this);
  dropHighlight_->hide();
  paintSymbols();
  // Comes last because refresh writes to the content, the tap layer and both corner buttons, which
  // must exist by then.
  refresh();
}

// The label and colour are stored because refresh builds its content from scratch and would
// otherwise lose them at the next change of input.
void InputPickerCard::setStatus(std::optional<QString> label, QColor color) {
  statusLabel_ = std::move(label);
  statusColor_ = std::move(color);
  refresh();
}

void InputPickerCard::refresh() {
  const std::optional<fs::path> input = selection_.get ? selection_.get() : std::nullopt;
  PickerInfoCardContent::Content content;
  content.eyebrow = QStringLiteral("INPUT");
  content.accentColor = palette().color(QPalette::Highlight);
  content.statusLabel = statusLabel_;
  content.statusColor = statusColor_;
  QPushButton* target = tapLayer_->target();
  if (input) {
    // A photo chosen alone is refused with its own message; its icon says what it is.
    const bool photo = inputprep::supportedImageExtensions().contains(inputprep::lowercasedExtension(*input));
    content.systemImage = lowercasedExtension(*input).isEmpty() ? QStringLiteral("folder")
                          : photo                               ? QStringLiteral("photo.on.rectangle")
                                                                : QStringLiteral("film");
    content.title = lastPathComponent(*input);
    content.subtitle = abbreviatedPath(*input);
    target->setAccessibleName(QStringLiteral("Open input"));
    // For a folder the tooltip names both outcomes, since only the click itself lists the folder
    // and learns whether it holds a video.
    target->setToolTip(isInputPreviewVideo(*input) ? QStringLiteral("Preview input video")
                                                   : QStringLiteral("Preview video or choose input"));
  } else {
    content.systemImage = QStringLiteral("folder.badge.plus");
    content.title = QStringLiteral("Choose input");
    content.subtitle = QStringLiteral("Drop video or images folder");
    target->setAccessibleName(QStringLiteral("Choose input"));
    target->setToolTip(QStringLiteral("Choose input"));
  }
  content_->setContent(content);
  clearButton_->setVisible(input.has_value());
  finder_->setPath(input);
}

// The folder is searched anew at each click, so a video added since the last refresh is found.
void InputPickerCard::click() {
  const std::optional<fs::path> input = selection_.get ? selection_.get() : std::nullopt;
  if (!input) {
    showImporter();
    return;
  }
  const std::optional<fs::path> video = previewVideoPath(*input);
  if (!video) {
    showImporter();
    return;
  }
  // The sheet is held in a QPointer, which turns null once the sheet is deleted, so videoPreview
  // never returns a dangling pointer.
  if (openPreview_) videoPreview_ = openPreview_(window(), QUrl::fromLocalFile(QString::fromStdString(video->string())));
}

void InputPickerCard::showImporter() {
  FilePickerRequest request;
  request.chooseFilesOrFolders = true;
  request.nameFilters = inputImporterNameFilters();
  // Beside the current input, where its neighbours are; else where photos and videos live.
  const std::optional<fs::path> input = selection_.get ? selection_.get() : std::nullopt;
  // For shoots/garden the panel opens in shoots; if that is gone, the next existing folder is
  // used. A path ending in a slash would have itself as parent, which pathOf rules out for inputs
  // chosen here.
  request.startFolder = panelStartFolder({input ? std::optional<fs::path>(input->parent_path()) : std::nullopt,
                                          base::userPicturesFolder(), base::userVideosFolder()});
  QPointer<InputPickerCard> card(this);
  // A cancel, a failure or an answer after the card went changes nothing.
  picker_(window(), request, [card](std::optional<QUrl> url) {
    if (card && url && url->isLocalFile()) card->choose(*url);
  });
}

void InputPickerCard::choose(const QUrl& url) {
  if (selection_.set) selection_.set(pathOf(url));
  refresh();
}

// The highlight is fitted and raised on each change, so it covers the card's other children
// whatever was stacked above it.
void InputPickerCard::setDropTargeted(bool targeted) {
  if (isDropTargeted_ == targeted) return;
  isDropTargeted_ = targeted;
  dropHighlight_->setGeometry(rect());
  dropHighlight_->setVisible(targeted);
  dropHighlight_->raise();
}

// Accepting the enter event is what makes Qt deliver the drop later; an ignored drag never reaches
// dropEvent.
void InputPickerCard::dragEnterEvent(QDragEnterEvent* event) {
  if (!offersLocalFile(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  setDropTargeted(true);
}

void InputPickerCard::dragLeaveEvent(QDragLeaveEvent* event) {
  setDropTargeted(false);
  QWidget::dragLeaveEvent(event);
}

void InputPickerCard::dropEvent(QDropEvent* event) {
  // Qt sends no leave event after a drop, so the highlight is taken down here, even when the data
  // is then refused.
  setDropTargeted(false);
  // Any file or folder is taken; the model's analysis says whether it can be used.
  if (loadDroppedFileURL(event->mimeData(), [this](const QUrl& url) { choose(url); })) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void InputPickerCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The highlight is in no layout, so it has to follow the card's size by hand.
  dropHighlight_->setGeometry(rect());
}

void InputPickerCard::paintSymbols() {
  clearButton_->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), secondaryColor(palette()), 15));
}

void InputPickerCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The clear icon and the accent colour were both taken from the old palette, so each is made
  // again.
  if (event->type() == QEvent::PaletteChange) {
    paintSymbols();
    refresh();
  }
}

}  // namespace nimbrel::shell
