/*
 * Runs a blocking accept loop that hands each new descriptor to a callback and sorts failures by
 * errno into wait for readiness, retry at once, back off, or give up. The system calls come in
 * through AcceptSystem, and the loop returns only with an error.
 */
#include "rpc/accept_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "base/text.h"

namespace rpc {
namespace {

constexpr std::chrono::milliseconds kFirstDelay{5};
constexpr std::chrono::milliseconds kMaxDelay{1000};

}  // namespace

AcceptSystem RealAcceptSystem() {
  return AcceptSystem{
      .accept = [](int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); },
      .wait_readable =
          [](int listen_fd) {
            pollfd fd{listen_fd, POLLIN, 0};
            // An interrupted poll counts as readable: the loop then calls accept again and, on
            // EAGAIN, comes back here.
            if (::poll(&fd, 1, -1) < 0) return errno == EINTR ? 0 : errno;
            // poll reports these bits even though only POLLIN was requested.
            return (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? EINVAL : 0;
          },
      .sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
  };
}

std::expected<void, base::Error> AcceptLoop(int listen_fd, const std::function<void(base::UniqueFd)>& serve,
                                      const AcceptSystem& system) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    const int fd = system.accept(listen_fd);
    if (fd >= 0) {
      delay = std::chrono::milliseconds{0};
      serve(base::UniqueFd(fd));
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      // Compiled only where the values differ, as equal ones would be duplicate case labels.
      case EWOULDBLOCK:
#endif
        if (const int failure = system.wait_readable(listen_fd)) return base::Fail("accept: " + base::ErrnoText(failure));
        break;
      case EINTR:
      case ECONNABORTED:
        // A signal, or a connection that went away while queued: nothing to wait for.
        break;
      case EMFILE:
      case ENFILE:
      case ETIMEDOUT:
      case ECONNRESET:
        // Zero means no failure since the last success. Later ones double: 5, 10, up to 640, then
        // 1280 is capped at 1000.
        delay = delay.count() == 0 ? kFirstDelay : std::min(delay * 2, kMaxDelay);
        system.sleep(delay);
        break;
      default:
        return base::Fail("accept: " + base::ErrnoText(errno));
    }
  }
}

}  // namespace rpc
