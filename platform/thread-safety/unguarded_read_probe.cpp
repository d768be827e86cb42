// Must not compile under clang with -Werror=thread-safety: it reads a guarded field without its
// lock. CMakeLists.txt compiles it at configure time to prove the analysis is on.
#include "platform/thread-safety/thread_safety.h"

struct Counter {
  thread_safety::Mutex lock;
  int value GUARDED_BY(lock) = 0;
};

int read(Counter& counter) { return counter.value; }

int main() {
  Counter counter;
  return read(counter);
}
