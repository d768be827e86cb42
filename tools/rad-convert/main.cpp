// rad-convert IN OUT: converts a splat scene file into a RAD file with the app's export, printing
// each progress value as it is reported. Exit status 0 done, 1 failed, 2 usage.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "app/rad-export/rad_export.h"
#include "tools/rad-convert/input_reason.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rad-convert IN OUT\n");
    return 2;
  }
  try {
    nimbrel::convertSplatFileToRAD(argv[1], argv[2], [](double value) {
      std::printf("progress %.2f\n", value);
      std::fflush(stdout);
    });
  } catch (const std::bad_alloc&) {
    // Sizes read from a damaged file are the usual cause; "std::bad_alloc" alone says nothing.
    std::fflush(stdout);
    std::fprintf(stderr, "error: not enough memory to convert this file; its sizes may be damaged\n");
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
    if (const auto reason = nimbrel::radConvertInputReason(e, argv[1])) std::fprintf(stderr, "%s\n", reason->c_str());
    return 1;
  }
  return 0;
}
