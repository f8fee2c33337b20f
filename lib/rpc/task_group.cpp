#include "rpc/task_group.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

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
  if (idle && group_->on_idle_) group_->on_idle_();
  group_.reset();
}

std::shared_ptr<TaskGroup> TaskGroup::Create(std::function<void()> on_idle) {
  base::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return nullptr;
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(fd), std::move(on_idle)));
}

TaskGroup::Token TaskGroup::Enter(const std::shared_ptr<TaskGroup>& group) {
  {
    const std::lock_guard lock(group->mu_);
    ++group->running_;
  }
  return Token(group);
}

void TaskGroup::Stop() {
  // Never read back: the descriptor stays readable for every task, present and future.
  const uint64_t one = 1;
  (void)!::write(stop_fd_.get(), &one, sizeof one);
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace rpc
