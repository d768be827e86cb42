// The address dialog of every link the desktop did not take: one at a time, however many come.
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include "app/web-sheet/link_address_dialog.h"
#include "app/base/test_support.h"

namespace nimbrel::websheet {
namespace {

// A closed dialog leaves the screen through the event loop; the bound only stops a hung test.
constexpr int kCloseBoundMs = 60'000;

std::vector<LinkAddressDialog*> shownDialogs() {
  std::vector<LinkAddressDialog*> shown;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<LinkAddressDialog*>(window);
    if (dialog && dialog->isVisible()) shown.push_back(dialog);
  }
  return shown;
}

TEST(LinkAddressDialog, OneShowsAtATimeWithTheNewestAddress) {
  QWidget window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, base::testing::kWindowWaitMs));
  std::vector<QUrl> asked;
  const DesktopURLOpener noBrowser = [&](const QUrl& url) {
    asked.push_back(url);
    return false;
  };
  for (int i = 0; i < 200; ++i) {
    EXPECT_FALSE(openOrShowAddress(QUrl(QStringLiteral("https://example.com/%1").arg(i)), noBrowser, &window));
  }
  EXPECT_EQ(asked.size(), 200u);
  // An address the desktop may not have neither reaches it nor the dialog.
  EXPECT_FALSE(openOrShowAddress(QUrl(QStringLiteral("file:///etc/passwd")), noBrowser, &window));
  EXPECT_FALSE(openOrShowAddress(QUrl(QStringLiteral("https://example.com/release")), noBrowser, nullptr,
                                 QStringLiteral("Version <b>2</b> is available.")));
  EXPECT_EQ(asked.size(), 201u);
  std::vector<LinkAddressDialog*> shown = shownDialogs();
  ASSERT_EQ(shown.size(), 1u);
  LinkAddressDialog* dialog = shown.front();
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_EQ(dialog->addressField()->text(), QStringLiteral("https://example.com/release"));
  EXPECT_FALSE(dialog->noteLabel()->isHidden());
  EXPECT_EQ(dialog->noteLabel()->text(), QStringLiteral("Version <b>2</b> is available."));
  EXPECT_EQ(dialog->noteLabel()->textFormat(), Qt::PlainText);

  // Once it is closed, the next address opens a dialog of its own, without the earlier note.
  dialog->close();
  ASSERT_TRUE(QTest::qWaitFor([] { return shownDialogs().empty(); }, kCloseBoundMs));
  EXPECT_FALSE(openOrShowAddress(QUrl(QStringLiteral("https://example.com/\u202Eexe.1")), noBrowser, &window));
  shown = shownDialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front()->addressField()->text(), QStringLiteral("https://example.com/%E2%80%AEexe.1"));
  EXPECT_TRUE(shown.front()->noteLabel()->isHidden());
  shown.front()->close();
  ASSERT_TRUE(QTest::qWaitFor([] { return shownDialogs().empty(); }, kCloseBoundMs));

  // A browser that takes the address: nothing is shown.
  EXPECT_TRUE(openOrShowAddress(QUrl(QStringLiteral("https://example.com/")), [](const QUrl&) { return true; },
                                &window));
  EXPECT_TRUE(shownDialogs().empty());
}

}  // namespace
}  // namespace nimbrel::websheet
