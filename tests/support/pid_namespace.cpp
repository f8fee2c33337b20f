#include "support/pid_namespace.h"

#include <unistd.h>

#include <climits>
#include <string>

namespace {
// The kernel's fixed inode number of the initial PID namespace.
constexpr char kInitialPidNamespace[] = "pid:[4026531836]";
}  // namespace

bool InFreshPidNamespace() {
  char link[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (length <= 0) return false;
  return ::getpid() == 1 && std::string(link, static_cast<size_t>(length)) != kInitialPidNamespace;
}
