/*
 * Counts tasks through move-only tokens: Enter adds one, Token::Release takes it off, and the
 * release that reaches zero wakes Wait and then runs the hook.
 */
#include "rpc/task_group.h"

namespace rpc {

TaskGroup::Token& TaskGroup::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    Release();
    group_ = std::exchange(other.group_, nullptr);
  }
  return *this;
}

void TaskGroup::Token::Release() {
  if (!group_) return;
  bool idle = false;
  {
    const std::lock_guard lock(group_->mu_);
    idle = --group_->running_ == 0;
    if (idle) group_->idle_.notify_all();
  }
  // mu_ is free here, so the hook may call Enter; group_ is reset only afterwards, which keeps the
  // group alive while the hook runs.
  if (idle && group_->on_idle_) group_->on_idle_();
  group_.reset();
}

std::shared_ptr<TaskGroup> TaskGroup::Create(std::function<void()> on_idle) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(on_idle)));
}

TaskGroup::Token TaskGroup::Enter(const std::shared_ptr<TaskGroup>& group) {
  {
    const std::lock_guard lock(group->mu_);
    ++group->running_;
  }
  return Token(group);
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace rpc
