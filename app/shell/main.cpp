#include <cstdio>
#include <cstdlib>

#include "app/shell/application/nimbrel_studio_app.h"

int main(int argc, char** argv) {
  const int status = nimbrel::shell::runNimbrelStudio(argc, argv);
  // Everything the app owns was released and written above. What is left are the libraries'
  // exit handlers, the OpenCL compiler's teardown among them, which takes seconds on a busy
  // machine and holds nothing of ours: the process ends without them.
  std::fflush(nullptr);
  std::_Exit(status);
}
