// Turns SIGINT and SIGTERM into a readable pipe, so that a call waiting in poll (CallHooks'
// stop_fd) ends when the user interrupts tessalctl, and tessalctl can say what it leaves behind.
#pragma once

namespace tessalctl {

class InterruptPipe {
 public:
  // Installs the handlers for the rest of the process's life (one InterruptPipe per process).
  // When the pipe cannot be made, the signals keep their default and fd() is -1.
  InterruptPipe();
  InterruptPipe(const InterruptPipe&) = delete;
  InterruptPipe& operator=(const InterruptPipe&) = delete;

  // Readable once SIGINT or SIGTERM arrived; -1 when there is no pipe.
  int fd() const { return read_fd_; }
  // True once SIGINT or SIGTERM arrived.
  bool interrupted() const;

 private:
  int read_fd_ = -1;
};

}  // namespace tessalctl
