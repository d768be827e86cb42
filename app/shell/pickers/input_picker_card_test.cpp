/*
 * Exercises the input card at three depths. The preview search runs on real temporary folders; the
 * card runs with its selection, file panel and preview opener replaced by recorders; and the last
 * test drives Qt's own file dialog through its inner widgets. In the card tests CardHarness plays
 * the owner of the selection: a click goes to the tap layer's button, a panel request waits in the
 * log until the test answers it, and the outcome is read from the selection, the logs and the
 * card's content. A test that sets the selection itself has to refresh the card afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QListView>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>

#include "app/base/test_support.h"
#include "app/shell/pickers/input_picker_card.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using base::testing::TemporaryFolder;
using base::testing::writeText;
using testing::PickerLog;
using testing::settle;

QUrl fileURL(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// The content is a mere "x" because these tests depend on names and kinds, not on playable media.
// The folder is made even for an empty list, which the "empty" case needs.
void makeFiles(const fs::path& folder, const std::vector<std::string>& files) {
  fs::create_directories(folder);
  for (const std::string& name : files) writeText(folder / name, "x");
}

TEST(PreviewVideoPath, PicksTheFirstVisibleVideoInTheFileBrowsersOrder) {
  TemporaryFolder temp;
  const fs::path root = temp.path();
  struct Case {
    const char* name;
    std::vector<std::string> files;    // inside the folder
    std::vector<std::string> folders;  // subfolders inside the folder
    std::optional<std::string> expected;
  };
  // The decoys would win under a simpler rule. In byte order .x.mp4, 0.mov and B.mp4 all come
  // before a.mov; as plain text clip10.mp4 comes before clip2.m4v; and clip1x.txt would come first
  // if extensions were not checked.
  const std::vector<Case> cases{
      {"hidden files and subfolders are skipped, case is ignored",
       {"B.mp4", "a.mov", "c.txt", ".x.mp4"}, {"0.mov"}, "a.mov"},
      {"numbers compare as numbers", {"clip10.mp4", "clip2.m4v", "clip1x.txt"}, {}, "clip2.m4v"},
      {"upper-case extensions count", {"Z.MOV", "notes.txt"}, {}, "Z.MOV"},
      {"only images", {"a.jpg", "b.png"}, {}, std::nullopt},
      {"only a video folder", {}, {"clip.mp4"}, std::nullopt},
      {"empty", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name doubles as its folder's name, so names must be distinct and free of slashes,
    // or cases would see each other's files.
    const fs::path folder = root / c.name;
    makeFiles(folder, c.files);
    for (const std::string& sub : c.folders) fs::create_directories(folder / sub);
    const std::optional<fs::path> found = previewVideoPath(folder);
    if (c.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, folder / *c.expected);
    } else {
      // The streamed value is evaluated only when the expectation fails, which is when there is a
      // path to dereference.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

TEST(PreviewVideoPath, AVideoIsItsOwnPreviewAndAnythingElseHasNone) {
  TemporaryFolder temp;
  const fs::path root = temp.path();
  // A video answers itself by its name alone, without being read.
  EXPECT_EQ(previewVideoPath(root / "missing" / "Clip.MOV"), root / "missing" / "Clip.MOV");
  EXPECT_FALSE(previewVideoPath(root / "missing-folder").has_value());
  writeText(root / "photo.jpg", "x");
  EXPECT_FALSE(previewVideoPath(root / "photo.jpg").has_value());
  writeText(root / "noextension", "x");
  EXPECT_FALSE(previewVideoPath(root / "noextension").has_value());
  // A folder named without an extension is listed.
  makeFiles(root / "takes", {"take.mp4"});
  EXPECT_EQ(previewVideoPath(root / "takes"), root / "takes" / "take.mp4");
  // A folder that cannot be listed holds no preview (root reads it anyway).
  if (::geteuid() != 0) {
    makeFiles(root / "locked", {"a.mov"});
    fs::permissions(root / "locked", fs::perms::none);
    // An EXPECT and not an ASSERT, so a failure still reaches the next line; without its rights
    // back the folder could not be listed for removal.
    EXPECT_FALSE(previewVideoPath(root / "locked").has_value());
    fs::permissions(root / "locked", fs::perms::owner_all);
  }
}

// A card over a selection the test holds; previews are recorded instead of opened.
struct CardHarness {
  TemporaryFolder temp;
  std::optional<fs::path> selection;
  int clears = 0;
  std::vector<QUrl> previews;
  PickerLog pickers;
  // The window owns the card, and as a later member it is destroyed before the log, the previews
  // and the selection that the card's callbacks use.
  QWidget window;
  InputPickerCard* card;

  CardHarness() {
    // The callbacks capture this harness by address, so it must stay where it was built. The
    // opener returns no sheet, so the card's videoPreview stays null in these tests.
    card = new InputPickerCard(
        {[this] { return selection; }, [this](const fs::path& path) { selection = path; }},
        [this] { ++clears; }, pickers.picker(), &window,
        [this](QWidget*, const QUrl& url) -> QWidget* {
          previews.push_back(url);
          return nullptr;
        });
    window.resize(460, 140);
    card->resize(440, pickerCardHeight);
    // A child of a hidden window is never visible, so the later isVisible checks need the window
    // shown.
    window.show();
    settle();
  }
  // Stands for a change made outside the card, which shows it only after a refresh.
  void select(const fs::path& path) {
    selection = path;
    card->refresh();
  }
  QPushButton* target() const { return card->tapLayer()->target(); }
};

TEST(InputPickerCard, ShowsTheInputByItsKind) {
  CardHarness h;
  const fs::path root = h.temp.path();
  makeFiles(root / "photos", {"a.jpg"});
  writeText(root / "Clip.MOV", "x");
  writeText(root / "raw.insv", "x");
  writeText(root / "noextension", "x");
  struct Case {
    std::optional<fs::path> input;
    const char* icon;
    QString title;
    QString accessibility;
    QString tooltip;
  };
  // raw.insv separates the two rules: its name earns the film icon, but it is not a previewable
  // video, so its tooltip still offers both outcomes.
  const std::vector<Case> cases{
      {std::nullopt, "folder.badge.plus", "Choose input", "Choose input", "Choose input"},
      {root / "photos", "folder", "photos", "Open input", "Preview video or choose input"},
      {root / "Clip.MOV", "film", "Clip.MOV", "Open input", "Preview input video"},
      {root / "raw.insv", "film", "raw.insv", "Open input", "Preview video or choose input"},
      // The icon follows the name only: a file without an extension shows a folder.
      {root / "noextension", "folder", "noextension", "Open input", "Preview video or choose input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    h.selection = c.input;
    h.card->refresh();
    const PickerInfoCardContent::Content& content = h.card->cardContent()->content();
    EXPECT_EQ(content.systemImage, QString::fromLatin1(c.icon));
    EXPECT_EQ(content.eyebrow, "INPUT");
    EXPECT_EQ(content.title, c.title);
    EXPECT_EQ(content.subtitle, c.input ? abbreviatedPath(*c.input) : QStringLiteral("Drop video or images folder"));
    EXPECT_EQ(h.target()->accessibleName(), c.accessibility);
    EXPECT_EQ(h.target()->toolTip(), c.tooltip);
    EXPECT_EQ(h.card->clearButton()->isVisible(), c.input.has_value());
    EXPECT_EQ(h.card->finderButton()->path(), c.input);
  }
  // A folder dropped with a trailing slash is still named by its last component.
  h.select(root / "photos" / "");
  // The slash reaches the card through the binding here, past the cleaning that choose does, so
  // the title depends on lastPathComponent alone.
  EXPECT_EQ(h.card->cardContent()->content().title, "photos");
  // Paths under the home folder are written from "~".
  const fs::path home(QDir::homePath().toStdString());
  // The test makes no such folder: the shortened text has to come from the path itself.
  h.select(home / "Documents" / "scans" / "run");
  EXPECT_EQ(h.card->cardContent()->content().subtitle, "~/Documents/scans/run");
  h.select(home);
  EXPECT_EQ(h.card->cardContent()->content().subtitle, "~");
  // The texts get the height their fonts need: nothing is cut at the card's bottom edge.
  h.select(root / "images");
  settle();
  for (QLabel* label : {h.card->cardContent()->titleLabel(), h.card->cardContent()->subtitleLabel()}) {
    EXPECT_GE(label->height(), label->sizeHint().height()) << label->text().toStdString();
    // The point (0, height) is the label's bottom edge; mapped into the card, it may not lie below
    // the card's own bottom.
    EXPECT_LE(label->mapTo(h.card, QPoint(0, label->height())).y(), h.card->height());
  }
  EXPECT_EQ(h.card->clearButton()->toolTip(), "Clear input");
  h.card->clearButton()->click();
  EXPECT_EQ(h.clears, 1);
}

TEST(InputPickerCard, AClickPreviewsTheVideoOrOpensThePanel) {
  // The two logs tell the outcomes apart. Panel requests go 1, 2, stay at 2 while two previews are
  // recorded, and reach 3 for the folder of images.
  CardHarness h;
  const fs::path root = h.temp.path();
  // No input: the panel, offering a file or a folder; a cancel changes nothing.
  h.target()->click();
  ASSERT_EQ(h.pickers.requests.size(), 1u);
  EXPECT_TRUE(h.pickers.requests[0].chooseFilesOrFolders);
  EXPECT_EQ(h.pickers.requests[0].nameFilters, inputImporterNameFilters());
  h.pickers.answer(std::nullopt);
  EXPECT_FALSE(h.selection.has_value());
  EXPECT_EQ(h.card->cardContent()->content().title, "Choose input");

  // A chosen folder becomes the input.
  makeFiles(root / "shoot", {"b.MP4", "A.mov", ".hidden.mov"});
  h.target()->click();
  // The title below changes without the test calling refresh, which shows that the answer both
  // wrote the selection and redrew the card.
  h.pickers.answer(fileURL(root / "shoot"));
  EXPECT_EQ(h.selection, root / "shoot");
  EXPECT_EQ(h.card->cardContent()->content().title, "shoot");

  // A folder with videos: the first one is previewed, no panel.
  h.target()->click();
  EXPECT_EQ(h.pickers.requests.size(), 2u);
  ASSERT_EQ(h.previews.size(), 1u);
  // A.mov comes before b.MP4, and .hidden.mov, first in byte order, is skipped.
  EXPECT_EQ(h.previews[0], fileURL(root / "shoot" / "A.mov"));

  // A video file previews itself.
  writeText(root / "Clip.MOV", "x");
  h.select(root / "Clip.MOV");
  h.target()->click();
  ASSERT_EQ(h.previews.size(), 2u);
  EXPECT_EQ(h.previews[1], fileURL(root / "Clip.MOV"));

  // A folder of images only: the panel again, and a cancel keeps the input.
  makeFiles(root / "photos", {"a.jpg"});
  h.select(root / "photos");
  h.target()->click();
  EXPECT_EQ(h.pickers.requests.size(), 3u);
  EXPECT_EQ(h.previews.size(), 2u);
  h.pickers.answer(std::nullopt);
  EXPECT_EQ(h.selection, root / "photos");
}

// The caller owns the result. Drag and drop events only point to their data, so the tests hold it
// in a unique_ptr that outlives the events.
QMimeData* mimeWithURLs(const QList<QUrl>& urls) {
  auto* data = new QMimeData;
  data->setUrls(urls);
  return data;
}

TEST(InputPickerCard, TakesADroppedFileAndRefusesText) {
  CardHarness h;
  const fs::path notes = h.temp.path() / "notes.txt";
  writeText(notes, "x");
  const QPoint at(40, 40);

  std::unique_ptr<QMimeData> text(new QMimeData);
  text->setText(QStringLiteral("/not/a/url"));
  // sendEvent delivers at once and leaves ownership with the caller, so the event can live on the
  // stack and its accepted state can be read on the next line.
  QDragEnterEvent enterText(at, Qt::CopyAction, text.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(h.card, &enterText);
  EXPECT_FALSE(enterText.isAccepted());
  EXPECT_FALSE(h.card->isDropTargeted());
  // A real drag refused on entry would bring no drop; sending one anyway checks that dropEvent
  // refuses text by itself.
  QDropEvent dropText(at, Qt::CopyAction, text.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(h.card, &dropText);
  EXPECT_FALSE(dropText.isAccepted());
  EXPECT_FALSE(h.selection.has_value());

  std::unique_ptr<QMimeData> file(mimeWithURLs({fileURL(notes)}));
  QDragEnterEvent enter(at, Qt::CopyAction, file.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(h.card, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(h.card->isDropTargeted());
  // The card has no accessor for its highlight, so it is found by object name; renaming it in the
  // card breaks this lookup.
  QWidget* highlight = h.card->findChild<QWidget*>(QStringLiteral("inputDropHighlight"));
  ASSERT_NE(highlight, nullptr);
  EXPECT_TRUE(highlight->isVisible());
  EXPECT_TRUE(highlight->testAttribute(Qt::WA_TransparentForMouseEvents));
  testing::saveScreenshot(&h.window, "input-card-drop-targeted");
  QDropEvent drop(at, Qt::CopyAction, file.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(h.card, &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_FALSE(h.card->isDropTargeted());
  EXPECT_FALSE(highlight->isVisible());
  // Any file is taken: the model's analysis says whether it can be used.
  EXPECT_EQ(h.selection, notes);

  // A folder dropped with a trailing slash is taken without it.
  const fs::path folder = h.temp.path() / "photos";
  fs::create_directories(folder);
  std::unique_ptr<QMimeData> folderData(
      mimeWithURLs({QUrl::fromLocalFile(QString::fromStdString(folder.string()) + QLatin1Char('/'))}));
  QDragEnterEvent enterFolder(at, Qt::CopyAction, folderData.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(h.card, &enterFolder);
  QDropEvent dropFolder(at, Qt::CopyAction, folderData.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(h.card, &dropFolder);
  // Paths compare by component, and photos/ differs from photos, so this equality fails if the
  // slash is kept.
  EXPECT_EQ(h.selection, folder);
}

TEST(InputFilePanel, OpenOnASelectedFolderChoosesTheFolder) {
  TemporaryFolder temp;
  const fs::path folder = temp.path() / "photos";
  makeFiles(folder, {"a.jpg"});
  writeText(temp.path() / "clip.mp4", "x");
  for (const fs::path& chosen : {folder, temp.path() / "clip.mp4"}) {
    SCOPED_TRACE(chosen.string());
    // A new window for each round, so findChild cannot pick up the dialog of the round before.
    QWidget window;
    window.show();
    FilePickerRequest request;
    request.chooseFilesOrFolders = true;
    request.nameFilters = inputImporterNameFilters();
    request.startFolder = QString::fromStdString(temp.path().string());
    std::vector<std::optional<QUrl>> answers;
    qtFilePicker()(&window, request, [&](std::optional<QUrl> url) { answers.push_back(url); });
    settle();
    auto* dialog = window.findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    // A click on the item in the panel's list; the panel lists its folder on a thread of its
    // own, so the click waits (bounded) for the item to be listed.
    const QString path = QString::fromStdString(chosen.string());
    // The model and the list are inner parts of Qt's widget dialog, found by type and object name,
    // so the test depends on the picker using that dialog and not a native panel.
    auto* files = dialog->findChild<QFileSystemModel*>();
    auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_TRUE(files && list);
    ASSERT_TRUE(QTest::qWaitFor([&] { return files->index(path).isValid(); }, 10000));
    // The file model has several columns; the Rows flag selects the item's whole row.
    list->selectionModel()->select(files->index(path),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    settle();
    // Checked before Open is pressed, so a failure further down points to the button or the answer
    // and not to the selection.
    ASSERT_EQ(dialog->selectedFiles(), QStringList{path});
    if (chosen == folder) testing::saveScreenshot(dialog, "input-file-panel");
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* open = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(open->isEnabled());
    // In an ordinary file panel Open on a folder steps into it; here it has to close the panel
    // with that folder as the answer.
    open->click();
    settle();
    // Counting the answers catches a second call, which the picker's promise to answer once
    // forbids.
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_value());
    // Cleaning the path makes the comparison accept a folder answered with or without a trailing
    // slash.
    EXPECT_EQ(QDir::cleanPath(answers[0]->toLocalFile()), QString::fromStdString(chosen.string()));
  }
}

}  // namespace
}  // namespace nimbrel::shell
