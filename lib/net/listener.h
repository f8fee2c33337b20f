// A listening Unix stream socket that removes its socket file when it is closed.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace net {

class Listener {
 public:
  Listener() = default;
  // Takes a listening socket bound at `path`.
  Listener(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::move(other.fd_);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~Listener() { Close(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_.valid(); }

  // Unlinks the socket path once (result ignored), then closes the socket. Idempotent.
  void Close();

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Binds and listens on a non-blocking, close-on-exec Unix stream socket at `path` with
// SO_REUSEADDR. A file already at `path` makes it fail; the file is created under the current umask.
std::expected<Listener, base::Error> ListenUnix(const std::string& path, int backlog = 128);

}  // namespace net
