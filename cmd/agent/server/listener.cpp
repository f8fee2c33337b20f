/*
 * Makes the daemon's Unix socket ready: creates the directory, removes a leftover socket file,
 * binds under a narrowed umask and gives the file to root and the process's group. The order
 * matters: directories are made before the umask is narrowed, and the owner is set once the bind
 * has created the file. An error at one step ends the sequence there.
 */
#include "agent/server/listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/path.h"
#include "base/text.h"

namespace agent {
namespace {

// Sets the process umask for its lifetime, restoring the previous one last.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Creates `dir` and its missing parents with `mode`; an existing directory is left alone.
std::expected<void, base::Error> MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat status {};
  // stat follows symbolic links, so a link to a directory is accepted as one.
  if (::stat(dir.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return base::Fail(base::PathErrorText("mkdir", dir, ENOTDIR));
  }
  const std::string cleaned = base::CleanPath(dir);
  // Parents come first: for /run/a/b this recurses into /run/a, then /run, and stops at the first
  // that exists.
  if (const size_t slash = cleaned.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirectories(cleaned.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int error = errno;
    // Another process may have made it meanwhile.
    if (::lstat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return base::Fail(base::PathErrorText("mkdir", dir, error));
  }
  return {};
}

}  // namespace

int ListenBacklog(const std::string& somaxconn_path) {
  std::ifstream file(somaxconn_path);
  long value = 0;
  if (!(file >> value) || value <= 0) return 128;
  return value > 65535 ? 65535 : static_cast<int>(value);
}

std::expected<net::Listener, base::Error> NewListener(const std::string& dir, const std::string& name) {
  if (auto made = MakeDirectories(dir, 0750); !made) return std::unexpected(made.error());
  const std::string path = base::JoinPath(dir, name);
  const gid_t group = ::getgid();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathErrorText("unlink", path, errno));

  // The bind creates the file with 0777 & ~0137 = 0640. Set before MakeDirectories, this mask
  // would also take the search bits from new directories.
  ScopedUmask umask_while_binding(0137);
  auto listener = net::ListenUnix(path, ListenBacklog());
  if (!listener) return listener;
  if (::chown(path.c_str(), 0, group) != 0) {
    // Saved first, because Close may overwrite errno.
    const int error = errno;
    listener->Close();
    return base::Fail(base::PathErrorText("chown", path, error));
  }
  return listener;
}

}  // namespace agent
