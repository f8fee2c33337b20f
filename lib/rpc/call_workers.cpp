#include "rpc/call_workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace rpc {

// Shared by the pool and its workers, so a worker never outlives what it waits on.
struct CallWorkers::State {
  explicit State(std::chrono::milliseconds idle) : idle_exit(idle) {}

  const std::chrono::milliseconds idle_exit;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;  // guarded by mu
  // Workers waiting, less the queued jobs already meant for them.
  size_t idle = 0;             // guarded by mu
  size_t workers = 0;          // guarded by mu
  size_t threads_started = 0;  // guarded by mu
  bool stopping = false;       // guarded by mu
};

CallWorkers::CallWorkers(std::chrono::milliseconds idle_exit) : state_(std::make_shared<State>(idle_exit)) {}

CallWorkers::~CallWorkers() {
  const std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
}

CallWorkers& CallWorkers::Shared() {
  static CallWorkers workers(std::chrono::seconds(2));
  return workers;
}

bool CallWorkers::Run(Job job) {
  std::unique_lock lock(state_->mu);
  if (state_->idle > 0) {
    --state_->idle;
    state_->jobs.push_back(std::move(job));
    state_->wake.notify_one();
    return true;
  }
  ++state_->workers;
  ++state_->threads_started;
  lock.unlock();
  try {
    std::thread([state = state_, job = std::move(job)]() mutable { WorkerLoop(state, std::move(job)); }).detach();
    return true;
  } catch (const std::system_error&) {
    lock.lock();
    --state_->workers;
    --state_->threads_started;
    return false;
  }
}

size_t CallWorkers::threads_started() const {
  const std::lock_guard lock(state_->mu);
  return state_->threads_started;
}

size_t CallWorkers::workers() const {
  const std::lock_guard lock(state_->mu);
  return state_->workers;
}

size_t CallWorkers::idle_workers() const {
  const std::lock_guard lock(state_->mu);
  return state_->idle;
}

void CallWorkers::WorkerLoop(const std::shared_ptr<State>& state, Job job) {
  for (;;) {
    job();
    // What the job holds (a call's place in its server's count among it) goes before the wait.
    job = nullptr;
    std::unique_lock lock(state->mu);
    ++state->idle;
    // One timed wait per idle period: a worker that gets nothing wakes once, to end.
    state->wake.wait_for(lock, state->idle_exit, [&] { return !state->jobs.empty() || state->stopping; });
    if (state->jobs.empty()) {
      --state->idle;
      --state->workers;
      return;
    }
    job = std::move(state->jobs.front());
    state->jobs.pop_front();
  }
}

}  // namespace rpc
