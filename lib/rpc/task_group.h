// What one Serve has going (its open connections and its running calls), counted so that serving
// ends only after the last of them, and so that the server knows when it has gone idle.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace rpc {

class TaskGroup {
 public:
  // Marks one connection or call; destroying it (its last act) ends the mark.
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

  // `on_idle`, when set, runs each time the last marked task ends, on the thread that ended it and
  // outside the group's lock.
  static std::shared_ptr<TaskGroup> Create(std::function<void()> on_idle = {});

  // Marks a task that is about to start.
  static Token Enter(const std::shared_ptr<TaskGroup>& group);

  // Blocks until no task is marked.
  void Wait();

 private:
  explicit TaskGroup(std::function<void()> on_idle) : on_idle_(std::move(on_idle)) {}

  const std::function<void()> on_idle_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace rpc
