// Where call threads leave their results, and server streams' writers their wake-ups, for the
// connection task, with a wake-up descriptor the task polls. Thread-safe. Call threads and
// writers hold it weakly, so a result that outlives its connection is dropped.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "rpc/call.h"

namespace rpc {

class Mailbox {
 public:
  using Result = std::pair<int32_t, CallResult>;
  struct Mail {
    std::vector<Result> results;
    std::vector<int32_t> woken_streams;  // streams whose writer has something new
  };

  // A mailbox with its wake-up descriptor, or null when none could be made.
  static std::shared_ptr<Mailbox> Create() {
    base::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return nullptr;
    return std::shared_ptr<Mailbox>(new Mailbox(std::move(fd)));
  }

  // Readable while results wait.
  int fd() const { return event_fd_.get(); }

  void Post(int32_t stream_id, CallResult result) {
    {
      const std::lock_guard lock(mutex_);
      results_.emplace_back(stream_id, std::move(result));
    }
    Signal();
  }

  void Wake(int32_t stream_id) {
    {
      const std::lock_guard lock(mutex_);
      // A producer faster than the task would otherwise grow the list between two takes.
      if (std::find(woken_.begin(), woken_.end(), stream_id) != woken_.end()) return;
      woken_.push_back(stream_id);
    }
    Signal();
  }

  Mail Take() {
    uint64_t count = 0;
    (void)!::read(event_fd_.get(), &count, sizeof count);
    const std::lock_guard lock(mutex_);
    return Mail{std::exchange(results_, {}), std::exchange(woken_, {})};
  }

 private:
  explicit Mailbox(base::UniqueFd fd) : event_fd_(std::move(fd)) {}

  void Signal() {
    const uint64_t one = 1;
    (void)!::write(event_fd_.get(), &one, sizeof one);
  }

  base::UniqueFd event_fd_;
  std::mutex mutex_;
  std::vector<Result> results_;  // guarded by mutex_
  std::vector<int32_t> woken_;   // guarded by mutex_
};

}  // namespace rpc
