#include "app/shell/application/dialog_title_width.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include "app/shell/main-window/alert_queue.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

using testing::settle;

// The app's display name and the filter, as the app sets them, for one test.
struct TitledApp {
  QString previousName = QGuiApplication::applicationDisplayName();
  DialogTitleWidthFilter filter;
  TitledApp() {
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Nimbrel Studio"));
    qApp->installEventFilter(&filter);
  }
  ~TitledApp() {
    qApp->removeEventFilter(&filter);
    QGuiApplication::setApplicationDisplayName(previousName);
  }
};

int boldAdvance(const QString& text) {
  QFont font = QApplication::font();
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(text);
}

TEST(DialogTitleWidth, TheDisplayedTitleEndsWithTheAppsNameOnce) {
  TitledApp app;
  QWidget window;
  window.setWindowTitle(QStringLiteral("Load Failed"));
  EXPECT_EQ(displayedWindowTitle(&window), QStringLiteral("Load Failed \u2014 Nimbrel Studio"));
  window.setWindowTitle(QStringLiteral("Nimbrel Studio Failed"));
  EXPECT_EQ(displayedWindowTitle(&window), QStringLiteral("Nimbrel Studio Failed \u2014 Nimbrel Studio"));
  window.setWindowTitle(QStringLiteral("About Nimbrel Studio"));
  EXPECT_EQ(displayedWindowTitle(&window), QStringLiteral("About Nimbrel Studio"));
  window.setWindowTitle(QString());
  EXPECT_EQ(displayedWindowTitle(&window), QStringLiteral("Nimbrel Studio"));
  // The frame's width leaves room beyond the text itself.
  window.setWindowTitle(QStringLiteral("Stop Current Process?"));
  EXPECT_GT(titleBarWidth(&window), boldAdvance(displayedWindowTitle(&window)));
}

TEST(DialogTitleWidth, AlertsOfTheWindowAndTheViewersShowTheirWholeTitle) {
  TitledApp app;
  QWidget window;
  window.resize(820, 520);
  window.show();
  settle();
  struct Case {
    QString title;
    QString message;
  };
  const std::vector<Case> cases{
      {QStringLiteral("Stop Current Process?"),
       QStringLiteral("Closing the workspace will stop the process that is currently running.")},
      {QStringLiteral("Unsupported File"), QStringLiteral("x")},
      {QStringLiteral("Memory Warning"), QString()},
      {QStringLiteral("Nimbrel Studio Failed"), QStringLiteral("COLMAP not found.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    // The window's alerts come through its queue.
    AlertQueue alerts(&window);
    AlertRequest request;
    request.key = "alert";
    request.title = c.title;
    request.message = c.message;
    request.buttons.push_back({QStringLiteral("OK"), QMessageBox::AcceptRole, {}});
    alerts.request(std::move(request));
    settle();
    QMessageBox* box = alerts.current();
    ASSERT_NE(box, nullptr);
    EXPECT_GE(box->width(), titleBarWidth(box));
    EXPECT_GE(box->width(), boldAdvance(c.title + QStringLiteral(" \u2014 Nimbrel Studio")));
    // Its message and buttons still fit: the height follows the new width.
    EXPECT_GE(box->height(), box->layout()->totalHeightForWidth(box->width()));
    testing::answer(box, QStringLiteral("OK"));
  }
  // A viewer's alert is a message box of its own.
  QMessageBox viewerAlert(QMessageBox::Warning, QStringLiteral("Load Failed"), QStringLiteral("Load Failed"),
                          QMessageBox::Ok, &window);
  viewerAlert.setInformativeText(QStringLiteral("Format not supported."));
  viewerAlert.open();
  settle();
  EXPECT_GE(viewerAlert.width(), titleBarWidth(&viewerAlert));
  testing::saveScreenshot(&viewerAlert, "dialog-title-width-load-failed");
  viewerAlert.close();
}

TEST(DialogTitleWidth, SheetsWidenAndAWideDialogOrAHugeTitleStaysInBounds) {
  TitledApp app;
  // A small sheet grows to its title's width.
  QDialog sheet;
  sheet.setWindowTitle(QStringLiteral("Create Workspace"));
  (new QVBoxLayout(&sheet))->addWidget(new QLabel(QStringLiteral("Name"), &sheet));
  sheet.open();
  settle();
  EXPECT_GE(sheet.width(), titleBarWidth(&sheet));
  sheet.close();

  // A dialog wider than its title keeps its width.
  QDialog wide;
  wide.setWindowTitle(QStringLiteral("Settings"));
  wide.resize(700, 200);
  wide.open();
  settle();
  EXPECT_EQ(wide.width(), 700);
  wide.close();

  // A title longer than the screen is wide never makes a dialog wider than the screen.
  QMessageBox huge(QMessageBox::NoIcon, QString(200, QChar('W')), QStringLiteral("text"));
  huge.open();
  settle();
  EXPECT_LE(huge.width(), huge.screen()->availableGeometry().width());
  QDialog hugeSheet;
  hugeSheet.setWindowTitle(QString(200, QChar('W')));
  hugeSheet.open();
  settle();
  EXPECT_EQ(hugeSheet.width(), hugeSheet.screen()->availableGeometry().width());
  hugeSheet.close();
  huge.close();
}

}  // namespace
}  // namespace nimbrel::shell
