// Linked into the test programs, or preloaded (LD_PRELOAD) into a shipped program: a change of
// the environment while another thread runs ends the program. glibc's setenv, unsetenv and putenv
// may grow and move the environment array under a thread that reads it with getenv (Qt, the
// OpenCL driver, the C library's locale code all do), so every change must come before the
// program starts its first thread. This library comes before the C library in the search order,
// so the calls of libraries loaded later (the OpenCL driver) reach it too.
//
// What it does not see: clearenv (it frees the array a reader may be walking), an assignment to
// `environ` or `__environ`, a write into an environment string in place (through a pointer getenv
// gave), a change the C library makes through its own internal calls, and every change in a program
// linked statically.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kMostThreads = 1024 };

// The threads libraries start while the program loads, before main (OpenBLAS starts its workers
// in its constructor): the program cannot come before them, and they wait for work of their own
// without reading the environment.
static pid_t loading_threads[kMostThreads];
static int loading_thread_count = 0;

// Calls `each` with every thread of this process; plain system calls, no allocation, so a forked
// child of a threaded program may call this.
static void for_each_thread(void (*each)(pid_t, void*), void* context) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  char entries[4096] __attribute__((aligned(8)));
  for (;;) {
    const long length = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (length <= 0) break;
    for (long at = 0; at < length;) {
      const struct dirent64* entry = (const struct dirent64*)(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      each((pid_t)strtol(entry->d_name, NULL, 10), context);
    }
  }
  close(fd);
}

static void remember_loading_thread(pid_t thread, void* context) {
  (void)context;
  if (loading_thread_count < kMostThreads) loading_threads[loading_thread_count++] = thread;
}

// Called by the program's own constructor, which runs after every library's.
void nimbrel_environment_guard_start(void) {
  loading_thread_count = 0;
  for_each_thread(remember_loading_thread, NULL);
}

// Preloaded into a program that does not link the start (environment_guard_start.c), this is the
// only look at the loading threads: a preloaded library's constructor runs after those of the
// libraries the program needs, before the program's own. Linked, the program's start looks again.
__attribute__((constructor)) static void remember_loading_threads(void) {
  nimbrel_environment_guard_start();
}

struct count_context {
  pid_t caller;
  int others;
};

static void count_other_thread(pid_t thread, void* context) {
  struct count_context* counted = (struct count_context*)context;
  if (thread == counted->caller) return;
  // The main thread counts whenever another thread changes the environment.
  if (thread != getpid()) {
    for (int i = 0; i < loading_thread_count; ++i)
      if (loading_threads[i] == thread) return;
  }
  ++counted->others;
}

static void refuse_with_threads(const char* call, const char* name) {
  struct count_context counted = {(pid_t)syscall(SYS_gettid), 0};
  for_each_thread(count_other_thread, &counted);
  if (counted.others == 0) return;
  char message[512];
  const int length = snprintf(message, sizeof message,
                              "%s(\"%.200s\") while %d other threads run: a change of the environment "
                              "must come before the first thread\n",
                              call, name ? name : "", counted.others);
  if (length > 0) {
    const size_t size = (size_t)length < sizeof message ? (size_t)length : sizeof message - 1;
    const ssize_t ignored = write(STDERR_FILENO, message, size);
    (void)ignored;
  }
  abort();
}

// A call that leaves every entry as it is (the same value again, or removing what is not there)
// moves nothing: libraries that set a variable on their own threads (Chromium's GPU thread) are
// given its value first, before the threads start.
static int changes_nothing(const char* name, size_t name_length, const char* value) {
  const char* current = NULL;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (strncmp(*entry, name, name_length) == 0 && (*entry)[name_length] == '=') {
      current = *entry + name_length + 1;
      break;
    }
  }
  if (value == NULL) return current == NULL;
  return current != NULL && strcmp(current, value) == 0;
}

int setenv(const char* name, const char* value, int overwrite) {
  if (!changes_nothing(name, strlen(name), value)) refuse_with_threads("setenv", name);
  int (*const next)(const char*, const char*, int) = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  return next(name, value, overwrite);
}

int unsetenv(const char* name) {
  if (!changes_nothing(name, strlen(name), NULL)) refuse_with_threads("unsetenv", name);
  int (*const next)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
  return next(name);
}

int putenv(char* text) {
  const char* equals = strchr(text, '=');
  if (equals == NULL || !changes_nothing(text, (size_t)(equals - text), equals + 1)) refuse_with_threads("putenv", text);
  int (*const next)(char*) = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  return next(text);
}
