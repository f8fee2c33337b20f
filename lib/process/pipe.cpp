#include "process/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"

namespace process {
namespace {

// Moves `fd` to 3 or above, keeping it close-on-exec.
UniqueFd AboveStandardStreams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace

std::expected<Pipe, Error> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe2: " + ErrnoText(errno));
  Pipe pipe{AboveStandardStreams(UniqueFd(fds[0])), AboveStandardStreams(UniqueFd(fds[1]))};
  if (!pipe.read || !pipe.write) return Fail("fcntl: " + ErrnoText(errno));
  return pipe;
}

}  // namespace process
