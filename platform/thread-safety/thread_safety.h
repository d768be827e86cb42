// Clang's thread-safety analysis for any folder: macros over its attributes (empty for other
// compilers), and a mutex with a scoped lock that carry them. libstdc++'s std::mutex has no
// annotations, so a field GUARDED_BY one would never be checked; with this Mutex, a read or write
// of a guarded field without its lock fails to compile under clang's -Wthread-safety.
#pragma once

#include <mutex>

#if defined(__clang__)
#define NIMBREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBREL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) NIMBREL_THREAD_ANNOTATION(capability(name))
// An object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY NIMBREL_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with the named lock held.
#define GUARDED_BY(lock) NIMBREL_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read and written only with the named lock held.
#define PT_GUARDED_BY(lock) NIMBREL_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the named locks.
#define REQUIRES(...) NIMBREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the named locks (the function takes them).
#define EXCLUDES(...) NIMBREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) NIMBREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NIMBREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NIMBREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that hands out a reference to the named lock.
#define RETURN_CAPABILITY(lock) NIMBREL_THREAD_ANNOTATION(lock_returned(lock))
// Opts a function out of the analysis; its comment must say why that is safe.
#define NO_THREAD_SAFETY_ANALYSIS NIMBREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace thread_safety {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex from construction to the end of its scope, as std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace thread_safety
