// Accepting connections on a listening socket for the event loop, riding out temporary failures
// with a pause (a timer of the loop's) rather than a sleep, so the loop's other connections are
// served meanwhile.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "rpc/keepalive.h"

namespace rpc {

// The system call the acceptor makes, replaceable in tests.
struct AcceptSystem {
  // accept4 on the listening socket: a new descriptor, or -1 with errno set.
  std::function<int(int listen_fd)> accept;
};

// The real system call; accepted sockets are non-blocking and close-on-exec.
AcceptSystem RealAcceptSystem();

// Not thread-safe: the event loop's thread alone calls it.
class Acceptor {
 public:
  Acceptor(int listen_fd, AcceptSystem system) : listen_fd_(listen_fd), system_(std::move(system)) {}

  // Accepts the connections waiting on the non-blocking listening socket and hands each to
  // `serve`, until none waits (the loop then waits for the socket to be readable), a bounded
  // number were taken (so a flood of connections cannot starve the loop; it comes back while more
  // wait), or a temporary failure pauses accepting. A temporary failure (out of descriptors, a
  // timeout, a connection reset while queued) pauses for 5 ms, doubling up to 1 s on each further
  // one, and the pause starts again at 5 ms after a success. While paused (before resume_at()) it
  // does nothing. Any other failure, lack of memory or buffers included, is lasting: it is returned.
  std::expected<void, base::Error> Accept(TimePoint now, const std::function<void(base::UniqueFd)>& serve);

  // When accepting resumes after a temporary failure; nothing while it is not paused. Until then
  // the loop need not watch the listening socket, and it calls Accept once this time has come.
  std::optional<TimePoint> resume_at() const { return resume_at_; }

 private:
  const int listen_fd_;
  const AcceptSystem system_;
  std::chrono::milliseconds delay_{0};  // the last pause; 0 after a success
  std::optional<TimePoint> resume_at_;
};

}  // namespace rpc
