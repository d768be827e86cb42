#include "app/shell/pickers/file_picker.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <QPushButton>

#include "app/base/test_support.h"
#include "app/model/model_test_support.h"
#include "app/shell/pickers/input_picker_card.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/pickers/picker_card.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/pickers/view_file_picker_card.h"
#include "app/shell/pickers/workspace_picker_card.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using testing::PickerLog;

QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

// The program's home folder, which the test program's main points into a temporary folder without
// user-dirs.dirs, so Pictures and Videos are ~/Pictures and ~/Videos once made; what a test makes
// there goes at both ends (the hidden folders of the program's settings stay).
struct Home {
  Home() { clear(); }
  ~Home() { clear(); }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  fs::path path() const { return fs::path(std::getenv("HOME")); }

 private:
  void clear() const {
    std::error_code error;
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(path(), error)) {
      if (entry.path().filename().string().rfind('.', 0) != 0) made.push_back(entry.path());
    }
    for (const fs::path& entry : made) fs::remove_all(entry, error);
  }
};

TEST(PanelStartFolder, TheFirstExistingCandidateElseHomeNeverTheWorkingFolder) {
  Home home;
  const fs::path there = home.path() / "there";
  fs::create_directories(there);
  base::testing::writeText(home.path() / "file.txt", "x");
  EXPECT_EQ(panelStartFolder(), text(home.path()));
  EXPECT_EQ(panelStartFolder({std::nullopt, fs::path(), home.path() / "missing", home.path() / "file.txt", there}),
            text(there));
  // A relative candidate would resolve against the working folder: it is not taken as given.
  EXPECT_EQ(panelStartFolder({fs::path("there")}), text(home.path()));
}

TEST(PanelStartFolder, EachCardsPanelOpensInItsFolder) {
  Home home;
  PickerLog pickers;
  QWidget window;

  // The input: beside the current input, else Pictures, else Videos, else home.
  std::optional<fs::path> input;
  auto* inputCard = new InputPickerCard({[&] { return input; }, [&](const fs::path& path) { input = path; }},
                                        [] {}, pickers.picker(), &window,
                                        [](QWidget*, const QUrl&) -> QWidget* { return nullptr; });
  auto inputPanelFolder = [&] {
    inputCard->refresh();
    inputCard->tapLayer()->target()->click();
    pickers.answer(std::nullopt);
    return pickers.requests.back().startFolder;
  };
  EXPECT_EQ(inputPanelFolder(), text(home.path()));
  fs::create_directories(home.path() / "Videos");
  EXPECT_EQ(inputPanelFolder(), text(home.path() / "Videos"));
  fs::create_directories(home.path() / "Pictures");
  EXPECT_EQ(inputPanelFolder(), text(home.path() / "Pictures"));
  // An image folder's panel (a video would be previewed instead).
  fs::create_directories(home.path() / "shoots/garden");
  input = home.path() / "shoots/garden";
  EXPECT_EQ(inputPanelFolder(), text(home.path() / "shoots"));
  fs::remove_all(home.path() / "shoots");
  EXPECT_EQ(inputPanelFolder(), text(home.path() / "Pictures"));

  // A file to view: the home folder.
  auto* viewCard = new ViewFilePickerCard([](const QUrl&) {}, pickers.picker(), &window);
  viewCard->chooseFile();
  pickers.answer(std::nullopt);
  EXPECT_EQ(pickers.requests.back().startFolder, text(home.path()));

  // A workspace: the workspaces' root, else the Documents folder it would be made in.
  model::testing::FakeWorld world;
  model::NimbrelStudioModel model(studioConfiguration(), world.services());
  auto* workspaceCard = new WorkspacePickerCard(model, [] {}, pickers.picker(), &window);
  auto workspacePanelFolder = [&] {
    workspaceCard->openWorkspaceButton()->click();
    pickers.answer(std::nullopt);
    return pickers.requests.back().startFolder;
  };
  EXPECT_EQ(workspacePanelFolder(), text(world.documents));
  fs::create_directories(world.root());
  EXPECT_EQ(workspacePanelFolder(), text(world.root()));
}

}  // namespace
}  // namespace nimbrel::shell
