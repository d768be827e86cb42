// The options of one trainer run: command line over args.txt over defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/core/program_options.h"

namespace orvane {

// Every failure of option handling; the message is the text printed after "error: ".
struct OptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string usage();
std::vector<std::string> splitArgsString(const std::string& text);
void parseArgsInto(ProgramOptions& options, const std::vector<std::string>& args, bool allowPositional);
ProgramOptions parseCommandLine(int argc, const char* const* argv);
void mergeArgsTxt(ProgramOptions& options);

}  // namespace orvane
