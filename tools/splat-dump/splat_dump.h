// splat-dump: what a splat scene file holds, as the app's readers see it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace nimbrel {

struct SplatDumpOptions {
  std::string path;
  std::int64_t rows = 8;  // splats printed as CSV, where a CPU decoder exists
};

// Parses `splat-dump FILE|URL [--rows K]`; on a usage error returns false with a message in `error`.
bool parseSplatDumpArguments(int argc, const char* const* argv, SplatDumpOptions& options,
                             std::string& error);

// Prints the file's kind, header facts, splat count and the first rows. An http or https URL is
// read as a RAD file through the app's HTTP source (range requests, its bounds and deadlines). Returns the exit status:
// 0 done, 1 the file could not be read or decoded ("error: " and the reader's message on err) or
// the rows shown hold values that are not finite (shown, then "error: N values in the rows shown
// are not finite").
int runSplatDump(const SplatDumpOptions& options, std::ostream& out, std::ostream& err);

}  // namespace nimbrel
