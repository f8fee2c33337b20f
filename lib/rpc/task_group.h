// The tasks one Serve has started (connection tasks and call threads), counted so that serving
// can end only after the last of them, and told through a descriptor when serving ends.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/unique_fd.h"

namespace rpc {

class TaskGroup {
 public:
  // Marks one running task; destroying it (the task's last act) ends the mark.
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    Token& operator=(Token&& other) noexcept;
    ~Token() { Release(); }

   private:
    friend class TaskGroup;
    explicit Token(std::shared_ptr<TaskGroup> group) : group_(std::move(group)) {}
    void Release();

    std::shared_ptr<TaskGroup> group_;
  };

  // A group with its stop descriptor, or null when none could be made. `on_idle`, when set, runs
  // each time the last marked task ends, on that task's thread and outside the group's lock.
  static std::shared_ptr<TaskGroup> Create(std::function<void()> on_idle = {});

  // Marks a task that is about to start.
  static Token Enter(const std::shared_ptr<TaskGroup>& group);

  // Readable (for good) once Stop was called; tasks poll it beside their own descriptors.
  int stop_fd() const { return stop_fd_.get(); }

  // Tells every task that serving ends. Tasks started later see it at once.
  void Stop();

  // Blocks until no task is marked.
  void Wait();

 private:
  TaskGroup(base::UniqueFd stop_fd, std::function<void()> on_idle)
      : stop_fd_(std::move(stop_fd)), on_idle_(std::move(on_idle)) {}

  const base::UniqueFd stop_fd_;
  const std::function<void()> on_idle_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace rpc
