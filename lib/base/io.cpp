#include "base/io.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace base {

std::expected<void, int> WriteAll(int fd, std::string_view bytes) {
  bool socket = true;  // until the descriptor says otherwise
  while (!bytes.empty()) {
    ssize_t written = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (written == 0) return std::unexpected(0);
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

std::expected<void, int> ReadAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

}  // namespace base
