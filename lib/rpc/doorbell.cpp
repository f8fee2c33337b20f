#include "rpc/doorbell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace rpc {

std::shared_ptr<Doorbell> Doorbell::Create() {
  base::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return nullptr;
  return std::shared_ptr<Doorbell>(new Doorbell(std::move(fd)));
}

void Doorbell::Ring(uint64_t id) {
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    first = rung_.empty();
    rung_.push_back(id);
  }
  // Only the first id since the last take needs to wake the loop: it takes them all. An id added
  // after the loop's take finds the list empty again and writes.
  if (first) {
    const uint64_t one = 1;
    (void)!::write(event_fd_.get(), &one, sizeof one);
  }
}

std::vector<uint64_t> Doorbell::Take() {
  // Cleared before the ids are taken, so a ring in between leaves it readable rather than lost.
  uint64_t count = 0;
  (void)!::read(event_fd_.get(), &count, sizeof count);
  const std::lock_guard lock(mutex_);
  return std::exchange(rung_, {});
}

}  // namespace rpc
