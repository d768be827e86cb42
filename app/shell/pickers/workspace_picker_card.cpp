/*
 * Lets the user create, open and close a workspace from one card, and holds the dialog that asks
 * for a new name. The model's output folder decides which of two stacked forms is visible, and the
 * model's change signals lead back to refresh(), so button handlers do not update the card
 * themselves. The dialog checks the name at each edit with the free functions here, then passes
 * the accepted name to a callback that reports success. Lookup failures for the root folder become
 * a fallback text on the card but an error message in the dialog.
 */
#include "app/shell/pickers/workspace_picker_card.h"

#include <QDir>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Turns a failed lookup into no value for callers that just need something to show. The name check
// calls the lookup itself, because it reports the error's text.
std::optional<fs::path> rootOf(const std::string& rootFolderName,
                               const records::DocumentsFolderLookup& documents) {
  try {
    return records::workspaceRootPath(rootFolderName, documents);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// This is text for display when the root cannot be worked out; it is not used as a path on disk.
QString fallbackRootText(const std::string& rootFolderName) {
  return QStringLiteral("~/Documents/") + qs(rootFolderName);
}

// From the parent's palette, which keeps the desktop's text colour.
void setSecondary(QWidget* widget) {
  // The widget must already have a parent, since its palette is read without a check. Reading the
  // parent's and not the widget's own palette keeps a colour set here earlier from being the base
  // for the next one.
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, secondaryColor(widget->parentWidget()->palette()));
  widget->setPalette(palette);
}

// The empty form's plain card background.
class CardFrame : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override { paintPickerCardBackground(this); }
};

}  // namespace

// Returns no value when the name can be used. The checks run from the name to the root to the
// finished folder, and the first failure gives the message. Nothing is created on disk, so the
// answer holds just for the moment of the call.
std::optional<QString> workspaceNameValidationMessage(const std::string& typed,
                                                      const std::string& rootFolderName,
                                                      const std::string& folderSuffix,
                                                      const records::DocumentsFolderLookup& documents) {
  std::string name;
  try {
    // The records' rule: also refuses control characters and line breaks inside the name.
    name = records::validatedWorkspaceName(typed);
  } catch (const records::WorkspaceSelectionError& error) {
    return qs(error.errorDescription());
  }
  // A failed lookup comes back as a message like any other, which keeps Create disabled while
  // there is no known place for the folder.
  fs::path root;
  try {
    root = records::workspaceRootPath(rootFolderName, documents);
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  std::error_code code;
  // The error_code form keeps file system errors from throwing here. A root that does not exist
  // yet passes, and status() follows links, so a link to a folder passes as well.
  const fs::file_status rootStatus = fs::status(root, code);
  if (fs::exists(rootStatus) && !fs::is_directory(rootStatus)) {
    return QStringLiteral("A file named ") + qs(rootFolderName) +
           QStringLiteral(" already exists in Documents.");
  }
  // symlink_status() looks at the entry itself, so even a link whose target is gone counts as a
  // taken name. The suffix is part of the test: "Demo" with the suffix "-ws" looks for "Demo-ws"
  // in the root.
  const fs::file_status folderStatus = fs::symlink_status(root / (name + folderSuffix), code);
  if (fs::exists(folderStatus)) {
    return QStringLiteral("A workspace named ") + qs(name) + QStringLiteral(" already exists.");
  }
  return std::nullopt;
}

// For a root of "Studio" in Documents and the suffix "-ws", typing "Demo" gives "Workspace:
// ~/Documents/Studio/Demo-ws". A name that is refused gives the root alone, "Workspace folder:
// ~/Documents/Studio". Without a root the fallback text is returned, whatever was typed.
QString workspaceFolderDescription(const std::string& typed, const std::string& rootFolderName,
                                   const std::string& folderSuffix,
                                   const records::DocumentsFolderLookup& documents) {
  const std::optional<fs::path> root = rootOf(rootFolderName, documents);
  if (!root) return fallbackRootText(rootFolderName);
  try {
    const std::string name = records::validatedWorkspaceName(typed);
    return QStringLiteral("Workspace: ") + abbreviatedPath(*root / (name + folderSuffix));
  } catch (const records::WorkspaceSelectionError&) {
    return QStringLiteral("Workspace folder: ") + abbreviatedPath(*root);
  }
}

CreateWorkspaceSheet::CreateWorkspaceSheet(std::string rootFolderName, std::string folderSuffix,
                                           records::DocumentsFolderLookup documents,
                                           std::function<bool(const std::string&)> onCreate,
                                           QWidget* parent)
    : QDialog(parent),
      rootFolderName_(std::move(rootFolderName)),
      folderSuffix_(std::move(folderSuffix)),
      documents_(std::move(documents)),
      onCreate_(std::move(onCreate)) {
  setObjectName(QStringLiteral("createWorkspaceSheet"));
  setWindowTitle(QStringLiteral("Create Workspace"));
  // Blocks the window the sheet belongs to, while other top-level windows of the application stay
  // usable.
  setWindowModality(Qt::WindowModal);
  setFixedWidth(460);
  setFont(systemFont(12.5));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(12);
  auto* title = new QLabel(QStringLiteral("Create Workspace"), this);
  title->setFont(shellFont(ShellFont::title));
  layout->addWidget(title);

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Name"), this));
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("workspaceNameField"));
  name_->setPlaceholderText(QStringLiteral("Workspace name"));
  name_->setFixedWidth(260);
  row->addWidget(name_);
  row->addStretch(1);
  layout->addLayout(row);

  folder_ = new QLabel(this);
  folder_->setObjectName(QStringLiteral("workspaceFolderLine"));
  folder_->setFont(systemFont(12));
  folder_->setWordWrap(false);
  setSecondary(folder_);
  layout->addWidget(folder_);
  validation_ = new QLabel(this);
  validation_->setObjectName(QStringLiteral("workspaceNameValidation"));
  validation_->setFont(systemFont(12));
  validation_->setWordWrap(true);
  QPalette orange = validation_->palette();
  orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
  validation_->setPalette(orange);
  layout->addWidget(validation_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  // Push buttons in a dialog are auto-default unless told otherwise, and Cancel would then take
  // over Return whenever it has the focus.
  cancel_->setAutoDefault(false);
  create_ = new QPushButton(QStringLiteral("Create"), this);
  create_->setDefault(true);  // Return in the name field presses it
  buttons->addWidget(cancel_);
  buttons->addWidget(create_);
  layout->addLayout(buttons);

  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(create_, &QPushButton::clicked, this, &CreateWorkspaceSheet::create);
  connect(name_, &QLineEdit::textChanged, this, &CreateWorkspaceSheet::refresh);
  // textChanged has not fired yet, so this call brings the button, the message and the folder line
  // in step with the empty field.
  refresh();
  name_->setFocus();
}

QString CreateWorkspaceSheet::validationText() const {
  // isVisibleTo() tells whether the label would show along with the sheet, so the answer is right
  // even before the sheet itself is on screen, when isVisible() would be false.
  return validation_->isVisibleTo(this) ? validation_->text() : QString();
}

// One message drives three things: the text, whether its label shows, and whether Create is
// enabled. Both helpers get the same typed text, so the folder line matches the message.
void CreateWorkspaceSheet::refresh() {
  const std::string typed = name_->text().toStdString();
  const std::optional<QString> message =
      workspaceNameValidationMessage(typed, rootFolderName_, folderSuffix_, documents_);
  validation_->setText(message.value_or(QString()));
  validation_->setVisible(message.has_value());
  create_->setEnabled(!message.has_value());
  const QString line = workspaceFolderDescription(typed, rootFolderName_, folderSuffix_, documents_);
  folder_->setToolTip(line);
  // 424 is the sheet's fixed width of 460 less its two margins of 18. The full line stays in the
  // tooltip.
  folder_->setText(folder_->fontMetrics().elidedText(line, Qt::ElideMiddle, 424));
}

void CreateWorkspaceSheet::create() {
  // The button is disabled on a bad name, but Return can still reach here.
  if (!create_->isEnabled()) return;
  std::string name;
  try {
    // The name that validation returns is passed on, not the raw text of the field.
    name = records::validatedWorkspaceName(name_->text().toStdString());
  } catch (const records::WorkspaceSelectionError&) {
    return;
  }
  // A failed create keeps the sheet open with the typed name; the model shows its alert.
  if (onCreate_ && onCreate_(name)) accept();
}

// The model is kept as a reference and its signals are connected here, so it must outlive the
// card.
WorkspacePickerCard::WorkspacePickerCard(model::NimbrelStudioModel& appModel,
                                         std::function<void()> closeWorkspace, FilePicker picker,
                                         QWidget* parent, FileRevealer reveal)
    : QWidget(parent),
      model_(appModel),
      closeWorkspace_(std::move(closeWorkspace)),
      picker_(std::move(picker)) {
  setObjectName(QStringLiteral("workspacePickerCard"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(pickerCardContentHeight());
  // The stack shows one form at a time, and refresh() picks which. Both are built once here and
  // kept, so switching costs no rebuilding.
  forms_ = new QStackedLayout(this);

  // Without a workspace: the title, where workspaces go, and the two buttons.
  emptyForm_ = new CardFrame(this);
  auto* empty = new QVBoxLayout(emptyForm_);
  empty->setContentsMargins(16, 16, 16, 16);
  empty->setSpacing(12);
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  emptyIcon_ = new QLabel(emptyForm_);
  emptyIcon_->setFixedSize(24, 24);
  header->addWidget(emptyIcon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* title = new QLabel(QStringLiteral("Workspace"), emptyForm_);
  title->setFont(systemFont(17, QFont::Medium));
  texts->addWidget(title);
  emptyPath_ = new QLabel(emptyForm_);
  emptyPath_->setObjectName(QStringLiteral("workspacePath"));
  emptyPath_->setFont(shellFont(ShellFont::cardSubtitle));
  setSecondary(emptyPath_);
  texts->addWidget(emptyPath_);
  header->addLayout(texts, 1);
  empty->addLayout(header);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  newButton_ = new QPushButton(QStringLiteral("New Workspace"), emptyForm_);
  openButton_ = new QPushButton(QStringLiteral("Open Workspace"), emptyForm_);
  for (QPushButton* button : {newButton_, openButton_}) {
    button->setFont(systemFont(12.5, QFont::Medium));
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  empty->addLayout(buttons);
  empty->addStretch(1);
  connect(newButton_, &QPushButton::clicked, this, &WorkspacePickerCard::startNewWorkspace);
  connect(openButton_, &QPushButton::clicked, this, &WorkspacePickerCard::chooseWorkspaceFolder);
  forms_->addWidget(emptyForm_);

  // With a workspace: the shared card look; a click on it starts a new workspace.
  openForm_ = new QWidget(this);
  // Three layers share the grid's single cell. Sibling widgets created later lie on top, so the
  // order must stay content, tap layer, corner; with the corner created before the tap layer, its
  // buttons would lie underneath.
  auto* layers = new QGridLayout(openForm_);
  layers->setContentsMargins(0, 0, 0, 0);
  content_ = new PickerInfoCardContent(openForm_);
  layers->addWidget(content_, 0, 0);
  tapLayer_ = new PickerCardTapLayer(QStringLiteral("Create workspace"), std::nullopt,
                                     [this] { startNewWorkspace(); }, openForm_);
  layers->addWidget(tapLayer_, 0, 0);
  auto* corner = new QWidget(openForm_);
  auto* cornerRow = new QHBoxLayout(corner);
  // The right margin of 14, the arrow button's 28 and the gap of 4 take 46 of the 74 reserved by
  // the tap layer, which leaves 28 for the close button.
  cornerRow->setContentsMargins(0, 14, 14, 0);
  cornerRow->setSpacing(4);
  closeButton_ = new QToolButton(corner);
  closeButton_->setObjectName(QStringLiteral("closeWorkspaceButton"));
  closeButton_->setAutoRaise(true);
  closeButton_->setToolTip(QStringLiteral("Close workspace"));
  closeButton_->setIconSize(QSize(16, 16));
  connect(closeButton_, &QToolButton::clicked, this, [this] {
    // Closing is left to the callback; the card changes when the model reports its new output
    // folder.
    if (closeWorkspace_) closeWorkspace_();
  });
  cornerRow->addWidget(closeButton_);
  finder_ = new FinderArrowButton(corner, std::move(reveal));
  cornerRow->addWidget(finder_);
  layers->addWidget(corner, 0, 0, Qt::AlignTop | Qt::AlignRight);
  forms_->addWidget(openForm_);

  using M = model::NimbrelStudioModel;
  // The title can come from the name or from the folder, so a change of either one refreshes the
  // card.
  connect(&model_, &M::outputFolderChanged, this, &WorkspacePickerCard::refresh);
  connect(&model_, &M::workspaceNameChanged, this, &WorkspacePickerCard::refresh);
  paintSymbols();
  // The signals report later changes, so the state that the model already has is read once here.
  refresh();
}

// Asked of the model's configuration on each call and not cached, so a lookup that failed earlier
// can succeed later.
std::optional<fs::path> WorkspacePickerCard::workspaceRoot() const {
  return rootOf(model_.configuration().workspaceRootFolderName, model_.services().documentsFolder);
}

// The model's name comes first. Without one the open folder's own name is used with its suffix, as
// in "Demo-ws", and without a folder the plain word.
QString WorkspacePickerCard::workspaceTitle() const {
  if (!model_.workspaceName().empty()) return qs(model_.workspaceName());
  if (model_.outputFolder()) return qs(model_.outputFolder()->lexically_normal().filename().string());
  return QStringLiteral("Workspace");
}

// Falls from the open folder to the root that workspaces go into, then to the fallback text, so
// the line is not left blank when the lookup fails.
QString WorkspacePickerCard::workspacePath() const {
  if (model_.outputFolder()) return abbreviatedPath(*model_.outputFolder());
  if (const auto root = workspaceRoot()) return abbreviatedPath(*root);
  return fallbackRootText(model_.configuration().workspaceRootFolderName);
}

void WorkspacePickerCard::refresh() {
  const bool open = model_.outputFolder().has_value();
  // An output folder is what counts as an open workspace here; a name alone does not switch the
  // form.
  forms_->setCurrentWidget(open ? openForm_ : emptyForm_);
  emptyPath_->setText(workspacePath());
  if (open) {
    // statusLabel stays unset, so the title and path get the full width of the card.
    PickerInfoCardContent::Content content;
    content.systemImage = QStringLiteral("folder");
    content.eyebrow = QStringLiteral("WORKSPACE");
    content.title = workspaceTitle();
    content.subtitle = workspacePath();
    content.accentColor = secondaryColor(palette());
    content_->setContent(content);
    finder_->setPath(*model_.outputFolder());
  } else {
    // Clears the path on the hidden form too, so that the arrow button does not hold on to a
    // closed workspace's folder.
    finder_->setPath(std::nullopt);
  }
}

void WorkspacePickerCard::startNewWorkspace() {
  // One sheet at a time: a second request brings the open one to the front and keeps the name
  // being typed.
  if (sheet_) {
    sheet_->raise();
    return;
  }
  const model::NimbrelStudioConfiguration& configuration = model_.configuration();
  sheet_ = new CreateWorkspaceSheet(
      configuration.workspaceRootFolderName, configuration.workspaceFolderSuffix,
      model_.services().documentsFolder,
      [this](const std::string& name) { return model_.createWorkspace(name); }, window());
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  // open() returns at once and does not wait for an answer, so the result arrives through the
  // callback given above. The sheet deletes itself on closing, whether it was accepted or
  // cancelled.
  sheet_->open();
  sheet_->nameField()->setFocus();
}

void WorkspacePickerCard::chooseWorkspaceFolder() {
  FilePickerRequest request;
  request.chooseFolders = true;
  request.prompt = QStringLiteral("Open");
  request.message = QStringLiteral("Choose an ") + qs(model_.configuration().appDisplayName) +
                    QStringLiteral(" workspace folder.");
  // The workspaces' root, else the Documents folder it would be made in.
  const std::optional<fs::path> root = workspaceRoot();
  // Two candidates are passed, the root and then its parent: for "Studio" in Documents these are
  // the "Studio" folder and Documents itself. Without a root both are empty.
  request.startFolder = panelStartFolder({root, root ? std::optional<fs::path>(root->parent_path()) : std::nullopt});
  // The picker may answer after the card has been destroyed. The QPointer turns null in that case,
  // where a captured "this" would dangle.
  QPointer<WorkspacePickerCard> card(this);
  picker_(window(), request, [card](std::optional<QUrl> url) {
    // No value means that nothing was chosen, and an address that is not local has no path the
    // model could open.
    if (!card || !url || !url->isLocalFile()) return;
    // The model reports its own failures.
    card->model_.openWorkspace(fs::path(url->toLocalFile().toStdString()));
  });
}

// Colours are drawn into the pixmaps and icons, so all of them are made again here. Those on the
// two text buttons use the button text colour to match their labels, the others the quieter
// secondary colour.
void WorkspacePickerCard::paintSymbols() {
  const QColor secondary = secondaryColor(palette());
  emptyIcon_->setPixmap(symbolPixmap(QStringLiteral("folder"), 20, secondary, devicePixelRatioF()));
  newButton_->setIcon(symbolIcon(QStringLiteral("plus"), palette().color(QPalette::ButtonText), 14));
  openButton_->setIcon(symbolIcon(QStringLiteral("folder"), palette().color(QPalette::ButtonText), 14));
  closeButton_->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), secondary, 16));
}

void WorkspacePickerCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    paintSymbols();
    // The path label carries a colour of its own and would otherwise keep the one from the
    // previous palette.
    setSecondary(emptyPath_);
  }
}

}  // namespace nimbrel::shell
