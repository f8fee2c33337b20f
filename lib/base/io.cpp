#include "base/io.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {
namespace {

// True when `fd` is a socket; a descriptor that cannot be asked is written with write(), whose
// error then names what is wrong with it.
bool IsSocket(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

FdWriter::FdWriter(int fd) : fd_(fd), socket_(IsSocket(fd)) {}

std::expected<void, int> FdWriter::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written =
        socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && socket_ && errno == ENOTSOCK) {
      socket_ = false;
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

std::expected<void, int> WriteAll(int fd, std::string_view bytes) {
  if (bytes.empty()) return {};
  return FdWriter(fd).WriteAll(bytes);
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
