/*
 * Opens a Unix stream socket for listening and takes its file away again on close: once bind has
 * succeeded, ListenUnix hands descriptor and path to a Listener, whose Close undoes both.
 */
#include "net/listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace net {

void Listener::Close() {
  // Stopping here on an invalid fd_ keeps a second Close from unlinking a file that some other
  // listener has bound at the path since.
  if (!fd_.valid()) return;
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_.reset();
}

std::expected<Listener, base::Error> ListenUnix(const std::string& path, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address supplies the closing NUL, so a 108-byte sun_path takes a path of at most
  // 107 bytes.
  if (path.size() >= sizeof address.sun_path) return base::Fail("listen unix " + path + ": " + base::ErrnoText(EINVAL));
  std::memcpy(address.sun_path, path.data(), path.size());

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("listen unix " + path + ": socket: " + base::ErrnoText(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return base::Fail("listen unix " + path + ": setsockopt: " + base::ErrnoText(errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::Fail("listen unix " + path + ": bind: " + base::ErrnoText(errno));
  }
  // From here the file exists, and the listener removes it on every way out.
  Listener listener(std::move(fd), path);
  if (::listen(listener.fd(), backlog) != 0) return base::Fail("listen unix " + path + ": listen: " + base::ErrnoText(errno));
  return listener;
}

}  // namespace net
