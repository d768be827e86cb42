#include "app/tasks/work_owner.h"

#include <utility>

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

WorkOwner::WorkOwner(std::chrono::milliseconds idleLifetime) : pool_(idleLifetime) {}

WorkOwner::~WorkOwner() { pool_.waitForDone(); }

std::shared_ptr<WorkOwner::Registration> WorkOwner::enlist(Job& job) {
  bool cancelNow = false;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    id = nextId_++;
    running_.emplace(id, Entry{job.name, job.cancel, job.onCancel});
    cancelNow = cancelled_;
  }
  if (cancelNow) {
    job.cancel.cancel();
    if (job.onCancel) job.onCancel();
  }
  return std::make_shared<Registration>(*this, id);
}

std::function<void()> WorkOwner::adopt(Job job) {
  std::shared_ptr<Registration> registration = enlist(job);
  return [registration, work = std::move(job.work)]() mutable {
    if (work) work();
    // The work's captures go before the job counts as ended: they may hold what the app's end
    // is about to take apart.
    work = nullptr;
    registration->end();
  };
}

void WorkOwner::start(Job job) {
  const JobKind kind = job.kind;
  pool_.start(kind, adopt(std::move(job)));
}

void WorkOwner::release(std::uint64_t id) {
  {
    const std::lock_guard lock(mutex_);
    running_.erase(id);
    if (!running_.empty()) return;
  }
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

WorkOwner& appWork() {
  static WorkOwner owner;
  return owner;
}

}  // namespace nimbrel::tasks
