#include "app/shell/pickers/file_manager_reveal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QDir>

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;

// A file manager that selects or not, a folder opener that takes the folder or not: the user hears
// of it only when neither showed anything, and then where the item is. A file manager that answers
// late still decides.
TEST(RevealInFileManager, TellsTheUserWhereTheItemIsOnlyWhenNothingShowedIt) {
  struct Case {
    const char* name;
    bool selected;
    bool folderOpened;
    bool told;
  };
  const std::vector<Case> cases{
      {"the file manager selected it", true, false, false},
      {"no file manager, the folder opened", false, true, false},
      {"neither", false, false, true},
  };
  const fs::path item = fs::path(QDir::homePath().toStdString()) / "Documents/Nimbrel/Garden_NimbrelStudio";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void(bool)> answer;
    std::vector<QUrl> selected;
    std::vector<QUrl> opened;
    std::vector<std::pair<QString, QString>> told;
    FileManagerSeams seams;
    seams.selectItem = [&](const QUrl& url, std::function<void(bool)> done) {
      selected.push_back(url);
      answer = std::move(done);
    };
    seams.openFolder = [&](const QUrl& url) {
      opened.push_back(url);
      return c.folderOpened;
    };
    seams.tellUser = [&](const QString& title, const QString& message) { told.emplace_back(title, message); };
    revealInFileManagerThrough(item, seams);
    ASSERT_EQ(selected, std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(item.string()))});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(told.empty());
    answer(c.selected);
    EXPECT_EQ(opened.size(), c.selected ? 0u : 1u);
    if (!opened.empty()) {
      EXPECT_EQ(opened.front(), QUrl::fromLocalFile(QString::fromStdString(item.parent_path().string())));
    }
    ASSERT_EQ(told.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_EQ(told.front().first, "No File Manager");
      EXPECT_EQ(told.front().second,
                "No file manager answered, so it could not be shown. It is at ~/Documents/Nimbrel/Garden_NimbrelStudio.");
    }
  }
}

}  // namespace
}  // namespace nimbrel::shell
