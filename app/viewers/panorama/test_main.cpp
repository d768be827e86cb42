// The panorama tests need a QApplication (pictures, widgets, the media player); widgets and the
// inspection run on any platform, the sphere's GL tests need xcb under Xvfb.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/viewers/panorama/pano_media_player.h"

int main(int argc, char** argv) {
  nimbrel::viewers::preferFfmpegMediaBackend();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
