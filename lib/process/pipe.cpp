/*
 * Makes a pipe and lifts an end that landed on descriptor 0, 1 or 2 to a higher number.
 */
#include "process/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"

namespace process {
namespace {

// Moves `fd` to 3 or above, keeping it close-on-exec.
base::UniqueFd AboveStandardStreams(base::UniqueFd fd) {
  // A low `fd` is closed on return, leaving just the duplicate; a failed duplicate is invalid,
  // which MakePipe checks.
  if (fd.get() > 2) return fd;
  return base::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace

std::expected<Pipe, base::Error> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("pipe2: " + base::ErrnoText(errno));
  Pipe pipe{AboveStandardStreams(base::UniqueFd(fds[0])), AboveStandardStreams(base::UniqueFd(fds[1]))};
  if (!pipe.read || !pipe.write) return base::Fail("fcntl: " + base::ErrnoText(errno));
  return pipe;
}

}  // namespace process
