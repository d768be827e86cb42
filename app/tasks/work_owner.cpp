#include "app/tasks/work_owner.h"

#include <utility>

#include "app/platform/process/child_process.h"
#include "app/platform/process/child_registry.h"

namespace nimbrel::tasks {

// The job's place in the registry, given up once: when its work has run, or when the closure
// that would have run it goes without running.
class WorkOwner::Registration {
 public:
  Registration(WorkOwner& owner, std::uint64_t id) : owner_(owner), id_(id) {}
  ~Registration() { end(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void end() {
    if (std::exchange(ended_, true)) return;
    owner_.release(id_);
  }

 private:
  WorkOwner& owner_;
  std::uint64_t id_;
  bool ended_ = false;
};

// The closure that runs an adopted job; its copies share it. The work, with everything it
// captured, goes before the registration ends, whether the work ran or was dropped unrun.
class WorkOwner::Adopted {
 public:
  Adopted(std::shared_ptr<Registration> registration, std::function<void()> work)
      : registration_(std::move(registration)), work_(std::move(work)) {}
  ~Adopted() { work_ = nullptr; }
  Adopted(const Adopted&) = delete;
  Adopted& operator=(const Adopted&) = delete;

  void run() {
    std::function<void()> work = std::exchange(work_, nullptr);
    if (work) work();
    work = nullptr;
    registration_->end();
  }

 private:
  std::shared_ptr<Registration> registration_;  // first: the work goes before it
  std::function<void()> work_;
};

WorkOwner::WorkOwner(std::chrono::milliseconds idleLifetime) : pool_(idleLifetime) {}

WorkOwner::~WorkOwner() { pool_.waitForDone(); }

std::shared_ptr<WorkOwner::Registration> WorkOwner::enlist(Job& job) {
  bool cancelNow = false;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    id = nextId_++;
    running_.emplace(id, Entry{job.name, job.cancel, job.onCancel, job.listens, job.awaitedAtEnd});
    cancelNow = cancelled_;
  }
  if (cancelNow) {
    job.cancel.cancel();
    if (job.onCancel) job.onCancel();
  }
  return std::make_shared<Registration>(*this, id);
}

std::function<void()> WorkOwner::adopt(Job job) {
  auto adopted = std::make_shared<Adopted>(enlist(job), std::move(job.work));
  return [adopted] { adopted->run(); };
}

void WorkOwner::start(Job job) {
  const JobKind kind = job.kind;
  pool_.start(kind, adopt(std::move(job)));
}

void WorkOwner::release(std::uint64_t id) {
  // Notified under the lock: a waiter that sees what it waits for gone may destroy the owner, and
  // with it the condition, as soon as it can take the lock again. Every release is told: the
  // end waits only for the jobs it awaits, which may be gone while others still run.
  const std::lock_guard lock(mutex_);
  running_.erase(id);
  emptied_.notify_all();
}

void WorkOwner::cancelAll() {
  std::vector<Entry> reached;
  {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const auto& [id, entry] : running_) reached.push_back(entry);
  }
  // Outside the lock: a hook may end its job at once, which releases it here.
  for (const Entry& entry : reached) {
    entry.cancel.cancel();
    if (entry.onCancel) entry.onCancel();
  }
}

void WorkOwner::reopen() {
  const std::lock_guard lock(mutex_);
  cancelled_ = false;
}

bool WorkOwner::isCancelled() const {
  const std::lock_guard lock(mutex_);
  return cancelled_;
}

std::vector<std::string> WorkOwner::waitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  emptied_.wait_until(lock, deadline, [this] { return running_.empty(); });
  --waiters_;
  return namesLocked();
}

bool WorkOwner::isWaitedFor() const {
  const std::lock_guard lock(mutex_);
  return waiters_ > 0;
}

std::vector<std::string> WorkOwner::runningJobNames() const {
  const std::lock_guard lock(mutex_);
  return namesLocked();
}

std::vector<std::string> WorkOwner::namesLocked() const {
  std::vector<std::string> names;
  for (const auto& [id, entry] : running_) names.push_back(entry.name);
  return names;
}

bool WorkOwner::awaitedRunningLocked() const {
  for (const auto& [id, entry] : running_)
    if (entry.awaitedAtEnd) return true;
  return false;
}

std::vector<UnfinishedJob> WorkOwner::end(Clock::time_point deadline) {
  cancelAll();
  // A child deaf to its stop would hold the wait below: once their runners were cancelled, every
  // child is gone by the stop policy's deadline.
  process::stopAllChildProcesses(process::childStopDeadline);
  std::unique_lock lock(mutex_);
  ++waiters_;
  emptied_.wait_until(lock, deadline, [this] { return !awaitedRunningLocked(); });
  --waiters_;
  std::vector<UnfinishedJob> unfinished;
  for (const auto& [id, entry] : running_) unfinished.push_back({entry.name, entry.listens, entry.awaitedAtEnd});
  return unfinished;
}

WorkOwner& appWork() {
  static WorkOwner owner;
  return owner;
}

}  // namespace nimbrel::tasks
