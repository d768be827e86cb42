// Linked into every test program of the ThreadSanitizer build (scripts/test-tsan) only.
//
// oneTBB is not instrumented: it hands a parallel loop's ranges to its workers through atomics
// TSan does not see, so every access a loop body makes on a worker looks like a race with what
// the caller wrote before the loop. Each such report is matched against the suppressions one by
// one, under TSan's global report lock, which made a two-chunk RAD decode take minutes. With one
// thread allowed, TBB runs every loop on the thread that called it: the bodies' accesses count as
// that thread's, so TSan checks them against the other threads of ours instead of hiding them,
// and nothing is reported for the hand-over that TSan cannot see.
#include <tbb/global_control.h>

namespace {

const tbb::global_control serialLoops(tbb::global_control::max_allowed_parallelism, 1);

}  // namespace
