// Threads that run calls, kept for reuse: a call goes to a worker that waits for one, or to a
// new thread when none waits, so there is no bound on how many run at once and a call that
// blocks for minutes never holds up another. A worker that has waited for `idle_exit` without a
// call ends, so an idle process keeps no worker and no timer. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace rpc {

class CallWorkers {
 public:
  // Something to run on a worker; it is destroyed, with all it holds, before the worker waits
  // for the next one.
  using Job = std::move_only_function<void()>;

  explicit CallWorkers(std::chrono::milliseconds idle_exit);
  // Tells waiting workers to end; busy ones end after their job. Does not wait for them.
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // The process's workers, kept for two seconds of idleness.
  static CallWorkers& Shared();

  // Runs `job` on a waiting worker or a new thread. False (and `job` dropped unrun) when no
  // thread could be started.
  bool Run(Job job);

  // Threads started so far.
  size_t threads_started() const;
  // Workers alive now, busy or waiting.
  size_t workers() const;
  // Workers waiting for a job that none has claimed yet.
  size_t idle_workers() const;

 private:
  struct State;
  // Runs `job`, then whatever jobs come while the worker waits, until it waits `idle_exit` for
  // nothing or the pool ends.
  static void WorkerLoop(const std::shared_ptr<State>& state, Job job);

  const std::shared_ptr<State> state_;
};

}  // namespace rpc
