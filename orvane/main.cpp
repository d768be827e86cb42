// Orvane's entry point: the one place where a failure becomes output and an exit status.
#include <cstdio>
#include <exception>
#include <iostream>

#include "orvane/cli/options.h"
#include "orvane/protocol/format.h"
#include "orvane/protocol/printer.h"
#include "orvane/train/trainer.h"

int main(int argc, char** argv) {
  // A reading parent must see every line as soon as it is written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;
  std::cerr << std::unitbuf;
  try {
    const orvane::ProgramOptions options = orvane::parseCommandLine(argc, argv);
    if (options.help) {
      std::cout << orvane::usage();
      return 0;
    }
    return orvane::runTrainer(options, argv[0], std::cout, std::cerr);
  } catch (const std::exception& error) {
    // Whatever text from outside reached the message, its line stays readable.
    orvane::writeLine(std::cerr, orvane::ErrorEvent{orvane::boundedMessage(error.what())});
    return 1;
  }
}
