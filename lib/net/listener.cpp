#include "net/listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

void Listener::Close() {
  if (!fd_.valid()) return;
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_.reset();
}

std::expected<Listener, Error> ListenUnix(const std::string& path, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Fail("listen unix " + path + ": " + ErrnoText(EINVAL));
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail("listen unix " + path + ": socket: " + ErrnoText(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Fail("listen unix " + path + ": setsockopt: " + ErrnoText(errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail("listen unix " + path + ": bind: " + ErrnoText(errno));
  }
  // From here the file exists, and the listener removes it on every way out.
  Listener listener(std::move(fd), path);
  if (::listen(listener.fd(), backlog) != 0) return Fail("listen unix " + path + ": listen: " + ErrnoText(errno));
  return listener;
}
