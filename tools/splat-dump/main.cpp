/*
 * Hands the parsed arguments to the dump and exits with its status.
 */
#include <iostream>

#include "tools/splat-dump/splat_dump.h"

int main(int argc, char** argv) {
  nimbrel::SplatDumpOptions options;
  std::string error;
  if (!nimbrel::parseSplatDumpArguments(argc, argv, options, error)) {
    std::cerr << "error: " << error << "\nusage: splat-dump FILE|URL [--rows K]\n";
    // Bad usage exits 2, distinct from the dump's own 0 or 1.
    return 2;
  }
  return nimbrel::runSplatDump(options, std::cout, std::cerr);
}
