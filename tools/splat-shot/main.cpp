// splat-shot FILE OUT.png [--size WxH] [--quality N] [--camera ex,ey,ez,tx,ty,tz[,ux,uy,uz]]
// Needs an X display (GL contexts): under Xvfb, run it through xvfb-run.
#include <QApplication>

#include <iostream>

#include "platform/compute/device.h"
#include "tools/splat-shot/splat_shot.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const auto options = nimbrel::parseShotOptions(args, error);
  if (!options) {
    std::cerr << error << "\n";
    return 2;
  }
  // The OpenCL driver sets its own variables as it starts, and Qt's threads read the environment
  // from the application on: the driver is settled first, as the app does.
  static_cast<void>(compute::chooseDevice());
  QApplication app(argc, argv);
  return nimbrel::runSplatShot(*options);
}
