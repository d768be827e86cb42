// The one owner of the app's long work. Every background job of the app (a step's worker, an
// input's readings, a panorama's inspection, COLMAP's probe, a queued workspace read or training
// run, a viewer's load, an HTTP prefetch, the check for updates) is started through it with its
// name and cancel token, so that one call cancels all of it and the app's end can wait for all of
// it to a deadline and name what still runs. The child processes the jobs start are the owner's
// too: its end stops every one of them (app/platform/process's registry) between the cancel and
// the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/tasks/cancel_token.h"
#include "app/tasks/worker_pool.h"

namespace nimbrel::tasks {

// One background job as the owner sees it.
struct Job {
  std::string name{};    // what the app's end says on standard error if it still runs then
  CancelToken cancel{};  // raised by `cancelAll`; the work looks at it at its safe points
  JobKind kind{};        // the pool's bound for its kind; unbounded when empty
  // Ends what a token cannot reach (a transfer in flight, say); called by `cancelAll` on its
  // thread, so it must only ask, never wait.
  std::function<void()> onCancel{};
  std::function<void()> work{};
  // False for work that looks at no token and has no `onCancel` (a driver's context made, a
  // compiler run): a cancel cannot shorten it, only the end's deadline bounds the wait for it,
  // and the end says so when it still runs then.
  bool listens = true;
  // False for work whose result nothing uses once the app ends and that no cancel reaches (the
  // viewers' program compile): the end does not wait for it but answers it as still running, and
  // the app ends without it. Work that writes files or holds children is always waited for.
  bool awaitedAtEnd = true;
};

// A job the end did not see end.
struct UnfinishedJob {
  std::string name;
  bool listens = true;
  bool awaited = true;  // false: the end left it without waiting for it
  friend bool operator==(const UnfinishedJob&, const UnfinishedJob&) = default;
};

class WorkOwner {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorkOwner(std::chrono::milliseconds idleLifetime = WorkerPool::defaultIdleLifetime);
  ~WorkOwner();  // waits for the pool's work, then joins its threads
  WorkOwner(const WorkOwner&) = delete;
  WorkOwner& operator=(const WorkOwner&) = delete;

  // Runs the job on the owner's pool.
  void start(Job job);
  // For a job that runs on a queue or a thread of its own: the job counts as running from now
  // until the returned closure has run it (or was dropped without running it). Either way the
  // work's captured objects are destroyed before the job counts as ended: they may hold what the
  // app's end takes apart once the wait has seen every job end. Copies of the closure share one
  // work: the first run runs it.
  [[nodiscard]] std::function<void()> adopt(Job job);

  // Raises every running job's token (and calls its `onCancel`); a job given from now on starts
  // with its token raised. Safe from any thread; the owner stays cancelled.
  void cancelAll();
  bool isCancelled() const;
  // Takes jobs uncancelled again: for a program that goes on after an end (a test of the end).
  void reopen();
  // Waits until no job runs or `deadline` has passed; returns the names of the jobs still
  // running then, in the order they were given. Every job counts, those the end leaves too.
  std::vector<std::string> waitUntil(Clock::time_point deadline);
  // Whether some thread waits in `waitUntil` now.
  bool isWaitedFor() const;
  std::vector<std::string> runningJobNames() const;

  // The app's end of its work, the one call for it: raises every job's token (`cancelAll`), stops
  // every child process of the app (SIGTERM to its group, SIGKILL at the stop policy's deadline),
  // then waits until no job it awaits runs or `deadline` has passed. Answers the jobs still
  // running then, those it did not wait for among them.
  std::vector<UnfinishedJob> end(Clock::time_point deadline);

  WorkerPool& pool() { return pool_; }

 private:
  struct Entry {
    std::string name;
    CancelToken cancel;
    std::function<void()> onCancel;
    bool listens = true;
    bool awaitedAtEnd = true;
  };
  class Registration;
  class Adopted;

  std::shared_ptr<Registration> enlist(Job& job);
  void release(std::uint64_t id);
  std::vector<std::string> namesLocked() const;
  bool awaitedRunningLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::map<std::uint64_t, Entry> running_;
  std::uint64_t nextId_ = 0;
  std::size_t waiters_ = 0;
  bool cancelled_ = false;
  WorkerPool pool_;  // last: its threads end before the registry they release into
};

// The app's owner, for the whole process. The app's end cancels it and waits for it after its
// windows (and the mailboxes their workers report through) have gone and before it lets go of
// the instance lock.
WorkOwner& appWork();

}  // namespace nimbrel::tasks
