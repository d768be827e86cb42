// Must compile under clang with -Werror=thread-safety: the same read as unguarded_read_probe.cpp,
// with the lock held. CMakeLists.txt compiles both at configure time, so a probe that fails for
// another reason (a broken include, a flag the compiler refuses) cannot pass for the analysis.
#include "platform/thread-safety/thread_safety.h"

struct Counter {
  thread_safety::Mutex lock;
  int value GUARDED_BY(lock) = 0;
};

int read(Counter& counter) {
  thread_safety::MutexLock held(counter.lock);
  return counter.value;
}

int main() {
  Counter counter;
  return read(counter);
}
