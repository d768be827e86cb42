// The diagnostic sink as an std::ostream, for code that takes its log as a stream (so a test can
// hand it a string stream) and needs a default that is not standard output.
#pragma once

#include <ostream>

namespace nimbrel::base {

// This thread's stream onto `writeDiagnostic`: each line written to it, up to its line break,
// becomes one diagnostic line. Every thread has its own stream and line buffer, so lines written
// on two threads at once never mix; a last line without a break goes out when the thread ends.
std::ostream& diagnosticStream();

}  // namespace nimbrel::base
