#include "tessalctl/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tessalctl {
namespace {

// The write end of the pipe; written by the signal handler. Both ends stay open until the
// process ends, since the handler may run at any time.
int interrupt_write_fd = -1;

void OnInterrupt(int) {
  const int saved = errno;
  const ssize_t ignored = ::write(interrupt_write_fd, "x", 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

InterruptPipe::InterruptPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = ends[0];
  interrupt_write_fd = ends[1];
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool InterruptPipe::interrupted() const {
  pollfd readable{read_fd_, POLLIN, 0};
  return read_fd_ >= 0 && ::poll(&readable, 1, 0) > 0;
}

}  // namespace tessalctl
