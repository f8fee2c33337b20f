/*
 * Turns a timer's deadline into a poll timeout, and sends queued bytes without blocking the
 * calling thread.
 */
#include "rpc/socket_output.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace rpc {

int PollTimeout(std::optional<TimePoint> deadline, TimePoint now) {
  if (!deadline) return -1;
  if (*deadline <= now) return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  // Clamped before the cast, because a wait of more than about 24.8 days in milliseconds does not
  // fit an int.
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
  // Erased once after the loop, so a partial send leaves just the unsent tail.
  pending.erase(0, written);
  return true;
}

}  // namespace rpc
