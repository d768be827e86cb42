/*
 * Covers the start screen from its parts up to the whole window: path shortening, workspace name
 * checks, the create sheet, the picker cards, file drops and the recent list. The lower tests call
 * functions or single widgets, the card tests use a real model on a fake world with recorders for
 * the callbacks, and the last one goes through WindowManager. File panels are answered by a
 * PickerLog, so each test clicks, inspects the logged request and then supplies the answer. Widget
 * changes are read after settle where they depend on pending events.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/base/test_support.h"
#include "app/model/model_test_support.h"
#include "app/shell/main-window/alert_queue.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/pickers/picker_card.h"
#include "app/shell/pickers/recent_workspaces_view.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/main-window/start_screen.h"
#include "app/shell/pickers/view_file_picker_card.h"
#include "app/shell/application/window_manager.h"
#include "app/shell/pickers/workspace_picker_card.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using model::testing::FakeWorld;
using testing::PickerLog;
using testing::settle;

fs::path home() { return fs::path(QDir::homePath().toStdString()); }

QUrl fileURL(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// The less plain cases are a trailing separator, which still gives "~", and "a/../b", which is
// resolved to "~/b" first. With an "X" added to the home path, the text starts the same but names
// another folder, so it must stay whole; comparing text prefixes alone would shorten it.
TEST(AbbreviatedPath, WritesTheHomeFolderAsTilde) {
  const fs::path h = home();
  const struct {
    fs::path path;
    QString expected;
  } cases[] = {
      {h, QStringLiteral("~")},
      {h / "", QStringLiteral("~")},
      {h / "Documents" / "scans" / "run", QStringLiteral("~/Documents/scans/run")},
      {h / "a" / ".." / "b", QStringLiteral("~/b")},
      {fs::path(h.string() + "X") / "w", QString::fromStdString(h.string() + "X/w")},
      {"/mnt/other/volume", QStringLiteral("/mnt/other/volume")},
  };
  for (const auto& c : cases) EXPECT_EQ(abbreviatedPath(c.path), c.expected) << c.path;
}

// A Documents folder under the (temporary) home, so paths show as "~/...".
struct Documents {
  // Lends its unique name to the folder below, so two instances do not share one. It has to be
  // declared first, because the initializer of `folder` reads it.
  base::testing::TemporaryFolder unused;
  fs::path folder;
  Documents() : folder(home() / ("Documents-" + unused.path().filename().string())) {
    fs::create_directories(folder);
  }
  ~Documents() {
    // With an error code remove_all reports a failure without throwing, and an exception leaving a
    // destructor would end the program.
    std::error_code error;
    fs::remove_all(folder, error);
  }
  records::DocumentsFolderLookup lookup() const {
    // The lambda takes its own copy of the path, so the lookup does not depend on this object's
    // lifetime.
    return [folder = folder] { return folder; };
  }
  QString shown(const std::string& rest) const {
    return QStringLiteral("~/") + QString::fromStdString(folder.filename().string()) + QString::fromStdString(rest);
  }
};

// Walks the checks by changing the disk between them: no root folder, a taken name, a file in
// place of the root, and a lookup that fails. The steps share one Documents folder, so their order
// matters.
TEST(CreateWorkspaceSheet, ValidatesInTheOrderOfTheChecks) {
  Documents documents;
  const auto message = [&](const std::string& typed) {
    return workspaceNameValidationMessage(typed, "Nimbrel", "_NimbrelStudio", documents.lookup());
  };
  const auto line = [&](const std::string& typed) {
    return workspaceFolderDescription(typed, "Nimbrel", "_NimbrelStudio", documents.lookup());
  };
  // No root folder yet: any valid name can be created.
  EXPECT_EQ(message("  Garden \n"), std::nullopt);
  EXPECT_EQ(line("  Garden \n"), "Workspace: " + documents.shown("/Nimbrel/Garden_NimbrelStudio"));
  // The literal with \x01 is split in two because "d" and "e" are hex digits, which the escape
  // would otherwise take in.
  const struct {
    std::string typed;
    const char* expected;
  } refused[] = {
      {"", "Enter a workspace name."},
      {"   \t ", "Enter a workspace name."},
      {"a/b", "Workspace names cannot contain / or :."},
      {"a:b", "Workspace names cannot contain / or :."},
      {"/", "Workspace names cannot contain / or :."},
      // Control characters inside a name would break the logs and records.
      {"Gar\tden", "Workspace names cannot contain / or :."},
      {"Gar\x01" "den", "Workspace names cannot contain / or :."},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(message(c.typed), QString::fromUtf8(c.expected)) << c.typed;
    // A refused name is left out of the line, which then shows only the root folder.
    EXPECT_EQ(line(c.typed), "Workspace folder: " + documents.shown("/Nimbrel")) << c.typed;
  }

  fs::create_directories(documents.folder / "Nimbrel" / "Garden_NimbrelStudio");
  EXPECT_EQ(message(" Garden "), "A workspace named Garden already exists.");
  // A plain file at the workspace's path takes the name just as a folder does.
  base::testing::writeText(documents.folder / "Nimbrel" / "Pond_NimbrelStudio", "a file");
  EXPECT_EQ(message("Pond"), "A workspace named Pond already exists.");
  EXPECT_EQ(message("Meadow"), std::nullopt);

  // The root has to go first, since a file cannot be written where a folder stands.
  fs::remove_all(documents.folder / "Nimbrel");
  base::testing::writeText(documents.folder / "Nimbrel", "a plain file");
  EXPECT_EQ(message("Meadow"), "A file named Nimbrel already exists in Documents.");
  EXPECT_EQ(message(" "), "Enter a workspace name.");  // the name's check comes first

  // The exception's text becomes the validation message, while the description falls back to a
  // fixed "~/Documents" path and does not throw.
  const records::DocumentsFolderLookup unknown = []() -> fs::path {
    throw std::runtime_error("No home folder.");
  };
  EXPECT_EQ(workspaceNameValidationMessage("Meadow", "Nimbrel", "_NimbrelStudio", unknown),
            "No home folder.");
  EXPECT_EQ(workspaceFolderDescription("Meadow", "Nimbrel", "_NimbrelStudio", unknown),
            "~/Documents/Nimbrel");
}

// The callback's result decides whether the sheet closes. `asked` records each name that reaches
// the callback, so an empty list proves that Return was stopped by the validation and did not
// merely fail later.
TEST(CreateWorkspaceSheet, ReturnCreatesOnlyAValidNameAndAFailedCreateKeepsTheSheet) {
  Documents documents;
  QWidget window;
  window.show();
  std::vector<std::string> asked;
  bool succeed = false;
  auto* sheet = new CreateWorkspaceSheet("Nimbrel", "_NimbrelStudio", documents.lookup(),
                                         [&](const std::string& name) {
                                           asked.push_back(name);
                                           return succeed;
                                         },
                                         &window);
  sheet->open();
  settle();
  // An empty field is invalid from the start, with its message already there before anything is
  // typed.
  EXPECT_FALSE(sheet->createButton()->isEnabled());
  EXPECT_EQ(sheet->validationText(), "Enter a workspace name.");
  // Return is sent to the field because it must obey the same rule as the disabled button.
  QTest::keyClick(sheet->nameField(), Qt::Key_Return);
  EXPECT_TRUE(asked.empty());

  sheet->nameField()->setText(QStringLiteral("a:b"));
  QTest::keyClick(sheet->nameField(), Qt::Key_Return);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(sheet->validationText(), "Workspace names cannot contain / or :.");

  // The spaces check both sides: the callback gets the trimmed "Garden", while the field keeps
  // what was typed.
  sheet->nameField()->setText(QStringLiteral("  Garden  "));
  EXPECT_TRUE(sheet->createButton()->isEnabled());
  EXPECT_TRUE(sheet->validationText().isEmpty());
  EXPECT_EQ(sheet->folderLine()->toolTip(),
            "Workspace: " + documents.shown("/Nimbrel/Garden_NimbrelStudio"));
  testing::saveScreenshot(sheet, "create-workspace-sheet");
  QTest::keyClick(sheet->nameField(), Qt::Key_Return);
  EXPECT_EQ(asked, std::vector<std::string>{"Garden"});
  EXPECT_TRUE(sheet->isVisible());  // the model said no: the sheet stays with the name
  EXPECT_EQ(sheet->nameField()->text(), "  Garden  ");

  succeed = true;
  sheet->createButton()->click();
  // One call from the refused attempt and one from this click.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(sheet->isVisible());
}

// The window owns the screen as its child and is declared after the model and the recorders. It is
// therefore destroyed before them, and the screen does not outlive the model or the lists that its
// callbacks write to.
struct CardHarness {
  FakeWorld world;
  std::unique_ptr<model::NimbrelStudioModel> model;
  PickerLog pickers;
  std::vector<fs::path> revealed;
  int closes = 0;
  std::vector<QUrl> viewed;
  QWidget window;
  StartScreen* screen;

  CardHarness() {
    model = std::make_unique<model::NimbrelStudioModel>(studioConfiguration(), world.services());
    auto* layout = new QVBoxLayout(&window);
    // Closing, viewing and revealing are only recorded. A click on the close button therefore
    // raises the count but leaves the workspace open in the model.
    screen = new StartScreen(
        *model, [this] { ++closes; }, [this](const QUrl& url) { viewed.push_back(url); },
        pickers.picker(), &window, [this](const fs::path& path) { revealed.push_back(path); });
    layout->addWidget(screen);
    window.resize(900, 600);
    window.show();
    settle();
  }
  WorkspacePickerCard* card() const { return screen->workspaceCard(); }
};

// Follows one card through its closed form, its open form and back; each part starts from the
// state the previous one left.
TEST(WorkspacePickerCard, CreatesOpensAndClosesThroughTheModel) {
  CardHarness h;
  WorkspacePickerCard* card = h.card();
  EXPECT_EQ(card->workspaceTitle(), "Workspace");
  // With no workspace open, the card shows the folder in which new ones are created.
  EXPECT_EQ(card->workspacePath(), QString::fromStdString(h.world.root().string()));
  EXPECT_FALSE(card->finderButton()->isEnabled());
  EXPECT_EQ(card->finderButton()->toolTip(), "Choose a path first");

  // "New Workspace" always starts with an empty name; a created workspace opens.
  card->newWorkspaceButton()->click();
  settle();
  ASSERT_NE(card->createSheet(), nullptr);
  // Typed and then cancelled, so the empty field of the next sheet proves that nothing is carried
  // over.
  card->createSheet()->nameField()->setText(QStringLiteral("Draft"));
  card->createSheet()->cancelButton()->click();
  settle();
  EXPECT_EQ(card->createSheet(), nullptr);
  card->newWorkspaceButton()->click();
  settle();
  ASSERT_NE(card->createSheet(), nullptr);
  EXPECT_TRUE(card->createSheet()->nameField()->text().isEmpty());
  card->createSheet()->nameField()->setText(QStringLiteral(" Garden "));
  QTest::keyClick(card->createSheet()->nameField(), Qt::Key_Return);
  settle();
  EXPECT_EQ(card->createSheet(), nullptr);
  const fs::path garden = h.world.root() / "Garden_NimbrelStudio";
  // Asserted, because the rest of the test works on this open workspace.
  ASSERT_EQ(h.model->outputFolder(), garden);

  // The open form: name, path, a click on the card starts a new workspace, the corner buttons.
  EXPECT_EQ(card->workspaceTitle(), "Garden");
  EXPECT_EQ(card->openCardContent()->content().eyebrow, "WORKSPACE");
  EXPECT_EQ(card->openCardContent()->content().subtitle, QString::fromStdString(garden.string()));
  card->finderButton()->click();
  EXPECT_EQ(h.revealed, std::vector<fs::path>{garden});
  EXPECT_EQ(card->finderButton()->toolTip(), "Show in File Manager");
  // The cast is unchecked, so it relies on closeButton really being a QToolButton.
  static_cast<QToolButton*>(card->closeButton())->click();
  EXPECT_EQ(h.closes, 1);
  // Possible because the workspace is still open after the counted close; a tap on the card asks
  // for a new one all the same.
  card->tapLayer()->target()->click();
  settle();
  ASSERT_NE(card->createSheet(), nullptr);
  EXPECT_TRUE(card->createSheet()->nameField()->text().isEmpty());
  card->createSheet()->reject();
  settle();

  // Opening: a folder panel; its answer goes to the model, a cancel does nothing.
  h.model->chooseOutputFolder(std::nullopt);
  settle();
  card->openWorkspaceButton()->click();
  ASSERT_EQ(h.pickers.requests.size(), 1u);
  // The reference points into the log and is read only before the next click adds a request, which
  // could move the stored elements.
  const FilePickerRequest& request = h.pickers.requests[0];
  EXPECT_TRUE(request.chooseFolders);
  EXPECT_EQ(request.prompt, "Open");
  EXPECT_EQ(request.message, "Choose an Nimbrel Studio workspace folder.");
  EXPECT_EQ(request.startFolder, QString::fromStdString(h.world.root().string()));
  h.pickers.answer(std::nullopt);
  // A cancelled panel answers with no value, and the model still has no workspace.
  EXPECT_FALSE(h.model->outputFolder());
  card->openWorkspaceButton()->click();
  h.pickers.answer(fileURL(garden));
  EXPECT_EQ(h.model->outputFolder(), garden);
}

// In a layer 400 wide, the first click is at x = 390 and the second lies 2 pixels inside the
// strip's left edge, so both the strip's far side and its border are tried. The last click goes to
// the target and shows that the layer does act elsewhere.
TEST(PickerCardTapLayer, TheReservedStripAtTheRightEdgeTakesNoAction) {
  int clicks = 0;
  PickerCardTapLayer layer(QStringLiteral("Create workspace"), std::nullopt, [&] { ++clicks; });
  layer.resize(400, pickerCardHeight);
  layer.show();
  settle();
  EXPECT_EQ(layer.target()->toolTip(), "Create workspace");
  QTest::mouseClick(&layer, Qt::LeftButton, {}, QPoint(400 - 10, 50));
  QTest::mouseClick(&layer, Qt::LeftButton, {}, QPoint(400 - pickerCardReservedStrip + 2, 50));
  EXPECT_EQ(clicks, 0);
  QTest::mouseClick(layer.target(), Qt::LeftButton, {}, QPoint(10, 50));
  EXPECT_EQ(clicks, 1);
}

// The caller owns the result. An empty argument leaves its format out altogether, so text alone
// does not look like a list of URLs.
QMimeData* mimeWith(const QList<QUrl>& urls, const QString& text = {}) {
  auto* data = new QMimeData;
  if (!urls.isEmpty()) data->setUrls(urls);
  if (!text.isEmpty()) data->setText(text);
  return data;
}

// The panel and the drop end in the same callback, so `viewed` counts both; the expected sizes
// below include the entries of the earlier steps.
TEST(ViewFilePickerCard, PanelAndDropsHandOverOneLocalFile) {
  CardHarness h;
  ViewFilePickerCard* card = h.screen->viewFileCard();
  EXPECT_EQ(card->titleText(), "Drop file to view");
  EXPECT_EQ(card->toolTip(), "Choose a file to view");

  QTest::mouseClick(card, Qt::LeftButton);
  ASSERT_EQ(h.pickers.requests.size(), 1u);
  EXPECT_FALSE(h.pickers.requests[0].chooseFolders);
  EXPECT_EQ(h.pickers.requests[0].prompt, "View");
  EXPECT_EQ(h.pickers.requests[0].message, "Choose a Gaussian Splat or 360 Video file.");
  // A cancelled panel must not reach the callback.
  h.pickers.answer(std::nullopt);
  EXPECT_TRUE(h.viewed.empty());
  card->chooseFile();
  h.pickers.answer(fileURL("/data/notes.txt"));  // the flow says what it cannot view
  EXPECT_EQ(h.viewed, std::vector<QUrl>{fileURL("/data/notes.txt")});

  // Hovering with a file lights the card; leaving restores it.
  std::unique_ptr<QMimeData> files(mimeWith(
      {QUrl(QStringLiteral("https://example.com/x.ply")), fileURL("/data/a.ply"),
       fileURL("/data/b.ply"), fileURL("/data/c.jpg")}));
  // The event only points to the data, so `files` has to live until the last event that uses it.
  // It starts with a web address, followed by two local files and another, so the first local file
  // is not the first entry.
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, files.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(card, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(card->isDropTargeted());
  EXPECT_EQ(card->titleText(), "Release to view");
  testing::saveScreenshot(card, "view-file-card-targeted");
  QDragLeaveEvent leave;
  QApplication::sendEvent(card, &leave);
  EXPECT_EQ(card->titleText(), "Drop file to view");

  // A drop lands on the widget the drag entered last.
  QDragEnterEvent again(QPoint(5, 5), Qt::CopyAction, files.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(card, &again);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, files.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(card, &drop);
  // Acceptance is read from the event itself, since sendEvent delivers it directly to the card
  // without a real drag.
  EXPECT_TRUE(drop.isAccepted());
  // The first entry is the file from the panel; the drop adds one, although it carries three local
  // files.
  ASSERT_EQ(h.viewed.size(), 2u);
  EXPECT_EQ(h.viewed[1], fileURL("/data/a.ply"));  // only the first local file
  EXPECT_FALSE(card->isDropTargeted());

  // Plain text is refused even when it spells a file's path, as in the second case, and so is a
  // URL that is not local.
  const struct {
    QList<QUrl> urls;
    QString text;
  } refused[] = {
      {{}, QStringLiteral("just some text")},
      {{}, QStringLiteral("/data/a.ply")},
      {{QUrl(QStringLiteral("https://example.com/x.ply"))}, {}},
  };
  for (const auto& c : refused) {
    std::unique_ptr<QMimeData> data(mimeWith(c.urls, c.text));
    // FAIL leaves its function with a plain return, which compiles because the lambda returns
    // nothing. The test thus demands both the false result and that the callback is not called.
    EXPECT_FALSE(loadDroppedFileURL(data.get(), [](const QUrl&) { FAIL(); }));
    QDragEnterEvent refusedEnter(QPoint(5, 5), Qt::CopyAction, data.get(), Qt::LeftButton,
                                 Qt::NoModifier);
    QApplication::sendEvent(card, &refusedEnter);
    EXPECT_FALSE(refusedEnter.isAccepted());
    EXPECT_FALSE(card->isDropTargeted());
  }
  // Still the panel's file and the one drop, so none of the refused data got through.
  EXPECT_EQ(h.viewed.size(), 2u);
}

TEST(StartScreen, ShowsTheRecentListOnlyWithEntriesAndCardsAtMost500Wide) {
  CardHarness h;
  // Wide enough for the limit of 500 to decide the cards' width and not the window.
  h.window.resize(1200, 700);
  settle();
  EXPECT_FALSE(h.screen->recentWorkspaces()->isVisible());
  for (QWidget* card : std::vector<QWidget*>{h.card(), h.screen->viewFileCard()}) {
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->width(), startScreenCardMaximumWidth);
    // Measured in the window's coordinates, as each card sits inside a row of its own. The middle
    // of a 1200 window is 600, and 12 pixels either way are allowed.
    const int centre = card->mapTo(&h.window, card->rect().center()).x();
    EXPECT_NEAR(centre, h.window.width() / 2, 12);
  }
}

// Uses the whole window, because the message for a dead entry appears in the alert queue of the
// studio view and not on the start screen.
TEST(StartScreen, RecentRowsReopenAndADeadEntryIsRemovedWithItsMessage) {
  FakeWorld world;
  // Workspaces under the home folder, so their rows show "~/".
  Documents documents;
  // Set before openWindow makes the model, so its workspaces are created under this folder.
  world.documents = documents.folder;
  model::NimbrelStudioModel* model = nullptr;
  WindowManager windows(
      studioConfiguration(),
      [&](const model::NimbrelStudioConfiguration& configuration) {
        auto made = std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
        // Only a view for the test: ownership leaves with the returned pointer, so `model` is
        // valid no longer than its owner keeps it.
        model = made.get();
        return made;
      },
      nullptr);
  // Runs the factory above, and until then `model` is null.
  windows.openWindow(QStringLiteral("main"));
  MainWindow* main = windows.mainWindow();
  main->resize(900, 640);
  settle();
  auto* screen = qobject_cast<StartScreen*>(main->studioView()->startScreen());
  ASSERT_NE(screen, nullptr);
  EXPECT_FALSE(screen->recentWorkspaces()->isVisible());
  testing::saveScreenshot(main, "start-screen-empty");

  // Each workspace is opened by its creation and closed again at once, which leaves two recent
  // entries and the start screen in view. Pond comes second and is therefore the newest.
  for (const char* name : {"Garden", "Pond"}) {
    ASSERT_TRUE(model->createWorkspace(name));
    model->chooseOutputFolder(std::nullopt);
  }
  settle();
  ASSERT_TRUE(screen->isVisible());
  ASSERT_TRUE(screen->recentWorkspaces()->isVisible());
  std::vector<RecentWorkspaceRow*> rows = screen->recentWorkspaces()->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->nameText(), "Pond");  // newest first
  EXPECT_EQ(rows[0]->pathText(), documents.shown("/Nimbrel/Pond_NimbrelStudio"));
  EXPECT_EQ(rows[1]->nameText(), "Garden");
  EXPECT_EQ(rows[0]->accessibleName(), "Open recent workspace " + rows[0]->pathText());
  testing::saveScreenshot(main, "start-screen-recent");

  // Opens the older entry, so a row is shown to act on its own workspace and not on the newest.
  rows[1]->click();
  settle();
  EXPECT_EQ(model->outputFolder(), documents.folder / "Nimbrel" / "Garden_NimbrelStudio");
  EXPECT_FALSE(screen->isVisible());
  model->chooseOutputFolder(std::nullopt);
  settle();

  // Removed behind the model's back: the entry stays in the list and is found dead only when it is
  // clicked.
  fs::remove_all(documents.folder / "Nimbrel" / "Pond_NimbrelStudio");
  // Fetched again, because the list may have been rebuilt since the rows were last read.
  rows = screen->recentWorkspaces()->rows();
  ASSERT_EQ(rows.size(), 2u);
  // Reopening Garden can change the order, so Pond's row is looked up by its name.
  const int pond = rows[0]->nameText() == "Pond" ? 0 : 1;
  rows[pond]->click();
  settle();
  EXPECT_FALSE(model->outputFolder());
  // The dead entry is gone and the other one is kept, so a failed opening does not clear the list.
  ASSERT_EQ(screen->recentWorkspaces()->rows().size(), 1u);
  EXPECT_EQ(screen->recentWorkspaces()->rows()[0]->nameText(), "Garden");
  QMessageBox* alert = main->studioView()->alerts().current();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->informativeText(), "Recent workspace folder no longer exists.");
  // Answered so that the message box does not stay open when the window is torn down.
  testing::answer(alert, QStringLiteral("OK"));
}

}  // namespace
}  // namespace nimbrel::shell
