// Accepting connections on a listening socket, riding out temporary failures.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "base/error.h"
#include "base/unique_fd.h"

namespace rpc {

// The system calls the loop makes, replaceable in tests.
struct AcceptSystem {
  // accept4 on the listening socket: a new descriptor, or -1 with errno set.
  std::function<int(int listen_fd)> accept;
  // Waits until the listening socket is readable: 0, or the errno value of a lasting failure
  // (EINVAL for a socket that was shut down, which would otherwise wake poll for ever).
  std::function<int(int listen_fd)> wait_readable;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real system calls; accepted sockets are non-blocking and close-on-exec.
AcceptSystem RealAcceptSystem();

// Accepts connections on the non-blocking `listen_fd` and hands each to `serve`, which must not
// block. Idle, it sleeps in poll. A temporary failure (out of descriptors, a timeout, a
// connection reset while queued) waits 5 ms, doubling up to 1 s on each further one, and the wait
// starts again at 5 ms after a success. Any other failure, lack of memory or buffers included,
// is lasting: the loop returns it.
std::expected<void, base::Error> AcceptLoop(int listen_fd, const std::function<void(base::UniqueFd)>& serve,
                                      const AcceptSystem& system);

}  // namespace rpc
