// A stand-in for a listening socket whose accepts a test scripts: the event loop watches its
// descriptor as it would a listener's, and its AcceptSystem hands out the descriptors (or the
// failures) the test pushed, in order. So a test can give the loop a socket it prepared (one end
// of a socket pair, a small send buffer, a peer of another user), inject accept failures, and end
// serving with a lasting one. Header-only; thread-safe.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/unique_fd.h"
#include "rpc/acceptor.h"

namespace rpc::testing {

class ScriptedListener {
 public:
  ScriptedListener() : state_(std::make_shared<State>()) {}

  // Readable while something is scripted.
  int fd() const { return state_->ready.get(); }

  // The next accept returns `fd` (the loop then owns it), or fails with `-fd` when it is negative.
  // An accept with nothing scripted fails with EAGAIN.
  void Push(int fd) {
    const std::lock_guard lock(state_->mutex);
    state_->script.push_back(fd);
    const uint64_t one = 1;
    (void)!::write(state_->ready.get(), &one, sizeof one);
  }

  // Ends serving: the next accept fails for good.
  void End() { Push(-EBADF); }

  // While `error` is not 0, every accept fails with it and the script waits.
  void FailEvery(int error) {
    const std::lock_guard lock(state_->mutex);
    state_->failure = error;
    const uint64_t one = 1;
    (void)!::write(state_->ready.get(), &one, sizeof one);
  }

  // Accepts made so far, failures included, and those that found nothing scripted.
  int accepts() const {
    const std::lock_guard lock(state_->mutex);
    return state_->accepts;
  }

  AcceptSystem System() const {
    return AcceptSystem{.accept = [state = state_](int) {
      const std::lock_guard lock(state->mutex);
      ++state->accepts;
      if (state->failure != 0) {
        errno = state->failure;
        return -1;
      }
      if (state->script.empty()) {
        // Not readable again until something is pushed.
        uint64_t count = 0;
        (void)!::read(state->ready.get(), &count, sizeof count);
        errno = EAGAIN;
        return -1;
      }
      const int next = state->script.front();
      state->script.pop_front();
      if (next >= 0) return next;
      errno = -next;
      return -1;
    }};
  }

 private:
  struct State {
    mutable std::mutex mutex;
    base::UniqueFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::deque<int> script;  // guarded by mutex
    int accepts = 0;         // guarded by mutex
    int failure = 0;         // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace rpc::testing
