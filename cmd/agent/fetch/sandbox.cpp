#include "agent/fetch/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <net/if.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/sockios.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"

// Newer than the kernel headers of Debian 12; the kernel tells which it knows (its ABI version).
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace agent {
namespace {

// --- Landlock ---------------------------------------------------------------------------------

constexpr __u64 kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr __u64 kReadTree = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// Every file-system access the kernel's Landlock ABI `abi` can restrict.
__u64 HandledAccess(int abi) {
  __u64 access = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) access |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) access |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) access |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return access;
}

// Allows `access` beneath `path` (its target, when it is a link). A path that does not exist
// here is skipped: there is nothing to read there.
std::expected<void, base::Error> AllowBeneath(int ruleset, const std::string& path, __u64 access) {
  base::UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!target) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return {};
    return base::Fail(base::PathErrorText("landlock: open", path, errno));
  }
  struct stat status {};
  if (::fstat(target.get(), &status) != 0) return base::Fail(base::PathErrorText("landlock: stat", path, errno));
  // Directory rights on a file are refused by the kernel.
  landlock_path_beneath_attr rule{S_ISDIR(status.st_mode) ? access : (access & kReadFile), target.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return base::Fail(base::PathErrorText("landlock: add rule for", path, errno));
  }
  return {};
}

// The places a download reads: TLS (OpenSSL's configuration and the trust store), name
// resolution (/etc/hosts, resolv.conf and its target, nsswitch.conf and the modules it names),
// and the libraries loaded on the way.
std::vector<std::string> ReadablePaths() {
  std::vector<std::string> paths = {"/etc", "/usr", "/lib", "/lib64", "/etc/resolv.conf", "/dev/urandom",
                                    "/dev/null", "/proc/self"};
  for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
      // SSL_CERT_DIR may list several directories.
      std::string list = value;
      size_t start = 0;
      while (start <= list.size()) {
        const size_t end = std::min(list.find(':', start), list.size());
        if (end > start) paths.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  return paths;
}

// --- seccomp ----------------------------------------------------------------------------------

struct FilterReleaser {
  void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterReleaser>;

// What a download does: memory, threads, time, reading, the network, polling.
constexpr const char* kAllowed[] = {
    // Memory and the C library's own workings.
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "futex", "set_robust_list", "get_robust_list",
    "rseq", "set_tid_address", "arch_prctl", "membarrier", "restart_syscall", "exit", "exit_group",
    // Signals (sending one is allowed below, to itself only).
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigtimedwait", "sigaltstack",
    // Who and where it is, and the time.
    "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getgroups", "getresuid",
    "getresgid", "uname", "sysinfo", "getrlimit", "getrusage", "sched_getaffinity", "sched_yield",
    "clock_gettime", "clock_getres", "gettimeofday", "time", "nanosleep", "clock_nanosleep", "getrandom",
    "getcwd",
    // Reading files (opening is filtered below) and working on descriptors it holds.
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "pwrite64", "pwritev", "pwritev2",
    "close", "close_range", "fstat", "newfstatat", "stat", "lstat", "statx", "fstatfs", "statfs", "lseek",
    "getdents64", "readlink", "readlinkat", "access", "faccessat", "faccessat2", "fcntl", "dup", "dup2",
    "dup3", "pipe", "pipe2", "eventfd2", "fadvise64",
    // Waiting.
    "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
    "epoll_pwait2",
    // The network, on sockets it makes (their families are filtered below).
    "connect", "bind", "getsockname", "getpeername", "setsockopt", "getsockopt", "sendto", "recvfrom",
    "sendmsg", "recvmsg", "sendmmsg", "recvmmsg", "shutdown",
};

// What only a helper that has been taken over would try: it ends at once.
constexpr const char* kFatal[] = {
    "execve", "execveat", "fork", "vfork", "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd",
    "setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid", "setfsuid", "setfsgid", "setgroups",
    "capset", "unshare", "setns", "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree",
    "fsopen", "fsmount", "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "bpf",
    "perf_event_open", "userfaultfd", "keyctl", "add_key", "request_key", "personality", "reboot", "swapon",
    "swapoff", "acct", "io_uring_setup", "open_by_handle_at", "name_to_handle_at",
};

// A test of argument `index`: `op` against `value` (for SCMP_CMP_MASKED_EQ: `value` is the mask,
// `masked` what the masked argument must equal). Every field is set, as libseccomp's macros do not.
scmp_arg_cmp Argument(unsigned index, scmp_compare op, scmp_datum_t value, scmp_datum_t masked = 0) {
  return scmp_arg_cmp{index, op, value, masked};
}

std::expected<void, base::Error> AddRule(scmp_filter_ctx filter, uint32_t action, const char* name,
                                         std::initializer_list<scmp_arg_cmp> conditions = {}) {
  const int number = seccomp_syscall_resolve_name(name);
  if (number == __NR_SCMP_ERROR) return {};  // not a call on this architecture
  const int added = seccomp_rule_add_array(filter, action, number, static_cast<unsigned>(conditions.size()),
                                           conditions.size() == 0 ? nullptr : conditions.begin());
  if (added != 0) return base::Fail(std::string("seccomp: rule for ") + name + ": " + base::ErrnoText(-added));
  return {};
}

// The rules whose verdict depends on the arguments.
std::expected<void, base::Error> AddArgumentRules(scmp_filter_ctx filter) {
  // Signals to its own threads (raise, abort, the C library's thread cancellation), never to
  // another process: the helper's user may be shared with other services. tkill names a thread
  // alone, so it passes only for the main one, whose id is the process's.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "tgkill", {Argument(0, SCMP_CMP_EQ, self)}); !r) return r;
  if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "tkill", {Argument(0, SCMP_CMP_EQ, self)}); !r) return r;
  // Opening only to read: no write access, no creation, no truncation.
  // O_TMPFILE holds O_DIRECTORY, which reading a directory uses.
  constexpr scmp_datum_t kWriting = O_ACCMODE | O_CREAT | O_TRUNC | (O_TMPFILE & ~O_DIRECTORY);
  if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "openat", {Argument(2, SCMP_CMP_MASKED_EQ, kWriting, 0)}); !r) return r;
  if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "open", {Argument(1, SCMP_CMP_MASKED_EQ, kWriting, 0)}); !r) return r;
  // Threads only: a process of its own could outlive the helper holding the image descriptor.
  if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "clone", {Argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
      !r) {
    return r;
  }
  if (auto r = AddRule(filter, SCMP_ACT_KILL_PROCESS, "clone", {Argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)}); !r) {
    return r;
  }
  // clone3's flags sit behind a pointer the filter cannot read; the C library falls back to clone.
  if (auto r = AddRule(filter, SCMP_ACT_ERRNO(ENOSYS), "clone3"); !r) return r;
  // Internet sockets, and the kernel's routing table (which addresses are configured).
  for (scmp_datum_t family : {AF_INET, AF_INET6}) {
    if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "socket", {Argument(0, SCMP_CMP_EQ, family)}); !r) return r;
  }
  if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "socket",
                       {Argument(0, SCMP_CMP_EQ, AF_NETLINK), Argument(2, SCMP_CMP_EQ, NETLINK_ROUTE)});
      !r) {
    return r;
  }
  // A connected pair within the helper reaches no other process.
  if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "socketpair", {Argument(0, SCMP_CMP_EQ, AF_UNIX)}); !r) return r;
  // Non-blocking mode, bytes waiting, whether standard error is a terminal, an interface's index.
  for (scmp_datum_t request : std::initializer_list<scmp_datum_t>{FIONBIO, FIONREAD, TCGETS, SIOCGIFINDEX, SIOCGIFNAME}) {
    if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "ioctl", {Argument(1, SCMP_CMP_EQ, request)}); !r) return r;
  }
  // Reading a resource limit, never raising one.
  if (auto r = AddRule(filter, SCMP_ACT_ALLOW, "prlimit64", {Argument(2, SCMP_CMP_EQ, 0)}); !r) return r;
  return {};
}

}  // namespace

std::expected<bool, base::Error> RestrictFileSystem() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return base::Fail("landlock: " + base::ErrnoText(errno));
  }
  const __u64 handled = HandledAccess(static_cast<int>(abi));
  landlock_ruleset_attr attributes{handled};
  base::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) return base::Fail("landlock: create ruleset: " + base::ErrnoText(errno));
  for (const std::string& path : ReadablePaths()) {
    if (auto allowed = AllowBeneath(ruleset.get(), path, kReadTree); !allowed) return std::unexpected(allowed.error());
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::Fail("no_new_privs: " + base::ErrnoText(errno));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return base::Fail("landlock: restrict: " + base::ErrnoText(errno));
  }
  return true;
}

std::expected<void, base::Error> FilterSystemCalls() {
  Filter filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return base::Fail("seccomp: init failed");
  // A call made through another architecture's numbers would get past every rule.
  if (int set = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); set != 0) {
    return base::Fail("seccomp: " + base::ErrnoText(-set));
  }
  if (int set = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); set != 0) {
    return base::Fail("seccomp: " + base::ErrnoText(-set));
  }
  for (const char* name : kAllowed) {
    if (auto r = AddRule(filter.get(), SCMP_ACT_ALLOW, name); !r) return r;
  }
  for (const char* name : kFatal) {
    if (auto r = AddRule(filter.get(), SCMP_ACT_KILL_PROCESS, name); !r) return r;
  }
  if (auto r = AddArgumentRules(filter.get()); !r) return r;
  if (int loaded = seccomp_load(filter.get()); loaded != 0) return base::Fail("seccomp: load: " + base::ErrnoText(-loaded));
  return {};
}

std::expected<void, base::Error> ApplySandbox() {
  // exec made the helper dumpable again: any process of its user could then trace it or read its
  // memory and /proc entries, the URL's password among them.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::Fail("not dumpable: " + base::ErrnoText(errno));
  if (auto files = RestrictFileSystem(); !files) return std::unexpected(files.error());
  return FilterSystemCalls();
}

}  // namespace agent
