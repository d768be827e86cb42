// The web sheet's tests run under a QApplication (xcb under the suite's Xvfb) made after the
// program's WebEngine switches, as the app makes it, with HOME and the XDG folders (WebEngine's
// cache among them) in a temporary folder.
#include <gtest/gtest.h>
#include <QApplication>

#include "app/base/test_support.h"
#include "app/web-sheet/web_engine_switches.h"

int main(int argc, char** argv) {
  const nimbrel::base::testing::TemporaryFolder home;
  nimbrel::base::testing::isolateUserFolders(home.path());
  nimbrel::websheet::prepareWebEngineSwitches();
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
