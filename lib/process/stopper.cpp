#include "process/stopper.h"

#include <signal.h>

namespace process {

void Stopper::Stop() {
  const std::lock_guard lock(mu_);
  stopped_ = true;
  // Under the lock: the runner cannot detach and reap the leader meanwhile, so the id still
  // names this group.
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

bool Stopper::stopped() const {
  const std::lock_guard lock(mu_);
  return stopped_;
}

void Stopper::Attach(pid_t group) {
  const std::lock_guard lock(mu_);
  group_ = group;
  if (stopped_) ::kill(-group_, SIGKILL);
}

void Stopper::Detach() {
  const std::lock_guard lock(mu_);
  group_ = 0;
}

}  // namespace process
