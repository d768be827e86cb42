// The panorama tests need a QApplication (pictures, widgets, the media player); widgets and the
// inspection run on any platform, the sphere's GL tests need xcb under Xvfb.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
