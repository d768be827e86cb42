// splat-shot FILE OUT.png [--size WxH] [--quality N] [--camera ex,ey,ez,tx,ty,tz[,ux,uy,uz]]
// Needs an X display (GL contexts): under Xvfb, run it through xvfb-run.
#include <QApplication>

#include <iostream>

#include "tools/splat-shot/splat_shot.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const auto options = nimbrel::parseShotOptions(args, error);
  if (!options) {
    std::cerr << error << "\n";
    return 2;
  }
  QApplication app(argc, argv);
  return nimbrel::runSplatShot(*options);
}
