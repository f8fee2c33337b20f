#include "rpc/socket_output.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace rpc {

int PollTimeout(std::optional<TimePoint> deadline, TimePoint now) {
  if (!deadline) return -1;
  if (*deadline <= now) return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::min<int64_t>(wait, INT32_MAX));
}

bool WriteSome(int fd, std::string& pending) {
  size_t written = 0;
  while (written < pending.size()) {
    const ssize_t n = ::send(fd, pending.data() + written, pending.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  pending.erase(0, written);
  return true;
}

void Drain(int fd, std::string& pending, TimePoint deadline, int stop_fd) {
  bool peer_writes = true;
  char discarded[4096];
  while (WriteSome(fd, pending) && !pending.empty()) {
    const TimePoint now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    pollfd fds[2] = {{fd, static_cast<short>(POLLOUT | (peer_writes ? POLLIN : 0)), 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, PollTimeout(deadline, now)) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::recv(fd, discarded, sizeof discarded, MSG_DONTWAIT);
      if (n == 0) peer_writes = false;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
  }
}

}  // namespace rpc
