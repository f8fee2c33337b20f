#include "agent/unpack/confine.h"

#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/text.h"
#include "base/unique_fd.h"

namespace agent {
namespace {

// Every file-system access the kernel's Landlock ABI `abi` can restrict.
__u64 HandledAccess(long abi) {
  __u64 access = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) access |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) access |= __u64{1} << 14;  // truncate
  if (abi >= 5) access |= __u64{1} << 15;  // ioctl on devices
  return access;
}

// Denies every file-system access Landlock knows, where the kernel has it.
std::expected<void, base::Error> DenyFileSystem() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return {};  // the system-call filter alone stands
    return base::Fail("landlock: " + base::ErrnoText(errno));
  }
  landlock_ruleset_attr attributes{HandledAccess(abi)};
  base::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) return base::Fail("landlock: create ruleset: " + base::ErrnoText(errno));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return base::Fail("landlock: restrict: " + base::ErrnoText(errno));
  }
  return {};
}

struct FilterReleaser {
  void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};

// What decompressing from one descriptor to another takes, the C library's allocator included.
constexpr const char* kAllowed[] = {
    "read", "write", "brk", "mmap", "munmap", "mremap", "madvise", "mprotect", "exit", "exit_group", "rt_sigreturn",
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // A sanitizer build's runtime makes calls of its own while the program runs (its signal stack,
    // its waits and locks); only test builds carry it, so only they allow these.
    "sigaltstack", "rt_sigprocmask", "rt_sigaction", "sched_yield", "nanosleep", "clock_nanosleep", "futex",
    "getpid", "gettid",
#endif
#endif
};

std::expected<void, base::Error> FilterSystemCalls() {
  const std::unique_ptr<void, FilterReleaser> filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!filter) return base::Fail("seccomp: init failed");
  for (const char* name : kAllowed) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) continue;  // not a call on this architecture
    if (int added = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, number, 0); added != 0) {
      return base::Fail(std::string("seccomp: rule for ") + name + ": " + base::ErrnoText(-added));
    }
  }
  if (int loaded = seccomp_load(filter.get()); loaded != 0) return base::Fail("seccomp: load: " + base::ErrnoText(-loaded));
  return {};
}

}  // namespace

std::expected<void, base::Error> ConfineUnpacker() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::Fail("not dumpable: " + base::ErrnoText(errno));
  // The daemon set it already when it started this process as another user; a test run sets it here.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::Fail("no_new_privs: " + base::ErrnoText(errno));
  if (auto files = DenyFileSystem(); !files) return files;
  return FilterSystemCalls();
}

}  // namespace agent
