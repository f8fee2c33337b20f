#include "process/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text.h"
#include "process/pipe.h"

namespace process {
namespace {

// Everything the child needs, made before the fork, since the child may not allocate.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  ChildStreams streams;
  int start_failure;     // write end of the close-on-exec pipe that carries a failed start's errno
  pid_t parent;          // this process, as the child must find it after setting its death signal
  int descriptor_limit;  // how far to mark descriptors close-on-exec where close_range cannot
  const ChildIdentity* identity;  // the user to become, or null
  bool own_group;                 // lead a new process group
};

// Sends `error` to the parent and ends the child.
[[noreturn]] void FailStart(const ChildPlan& plan, int error) {
  (void)!::write(plan.start_failure, &error, sizeof error);
  ::_exit(127);
}

// Points 0, 1 and 2 at the planned streams (and 3 at the passed descriptor, if any), and marks
// every other descriptor close-on-exec: those
// other threads opened without the flag must not reach the program, while the failure pipe has to
// stay open until exec. Returns 0 or the errno of the failure.
int ArrangeDescriptors(const ChildPlan& plan) {
  const ChildStreams& streams = plan.streams;
  if (::dup2(streams.output, 1) < 0) return errno;
  if (streams.error != 2 && ::dup2(streams.error < 0 ? streams.output : streams.error, 2) < 0) return errno;
  if (streams.input >= 0) {
    if (::dup2(streams.input, 0) < 0) return errno;
  } else {
    // 1 and 2 are taken, so /dev/null lands on 0 or above 2.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) return errno;
    if (null != 0 && ::dup2(null, 0) < 0) return errno;
  }
  int first_unpassed = 3;
  if (streams.passed >= 0) {
    // dup2 onto itself would keep the close-on-exec flag.
    if (streams.passed == 3) {
      if (::fcntl(3, F_SETFD, 0) != 0) return errno;
    } else if (::dup2(streams.passed, 3) < 0) {
      return errno;
    }
    first_unpassed = 4;
  }
  if (::close_range(first_unpassed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = first_unpassed; fd < plan.descriptor_limit; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  return 0;
}

// Puts every signal the daemon ignores or catches back to its default (ignoring survives exec,
// and a program started with SIGPIPE ignored misbehaves on closed pipes), then unblocks them all.
void ResetSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    // SIGKILL, SIGSTOP and the C library's own signals are refused or already at default.
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child's side of the fork: only async-signal-safe calls from here to exec.
[[noreturn]] void BecomeProgram(const ChildPlan& plan) {
  // First: a change of user clears the parent-death signal set below.
  if (plan.identity != nullptr) {
    if (const int error = BecomeUnprivileged(*plan.identity); error != 0) FailStart(plan, error);
  }
  // A killed daemon must leave no command behind: a dd still writing a slot would race the next
  // update's dd on the same slot.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailStart(plan, errno);
  // The parent may have died before the line above took effect; then no signal would ever come.
  if (::getppid() != plan.parent) ::_exit(127);
  // Before exec, so that the group exists whole once Spawn has returned.
  if (plan.own_group && ::setpgid(0, 0) != 0) FailStart(plan, errno);
  if (const int error = ArrangeDescriptors(plan); error != 0) FailStart(plan, error);
  ResetSignals();
  ::execve(plan.path, plan.argv, plan.envp);
  FailStart(plan, errno);
}

// Blocks every signal of the calling thread for a scope.
class ScopedBlockedSignals {
 public:
  ScopedBlockedSignals() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~ScopedBlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  ScopedBlockedSignals(const ScopedBlockedSignals&) = delete;
  ScopedBlockedSignals& operator=(const ScopedBlockedSignals&) = delete;

 private:
  sigset_t saved_;
};

// The highest descriptor number this process can hold, plus one.
int DescriptorLimit() {
  constexpr rlim_t kKernelMaximum = 1 << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > kKernelMaximum) return kKernelMaximum;
  return static_cast<int>(limit.rlim_cur);
}

// The errno a failed start sent on `report`, or 0 when exec closed it without a word.
int ReadStartFailure(int report) {
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == sizeof error ? error : 0;
}

// Waits for the ended child `pid`, whose exit says nothing more than its failure report did.
void Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<pid_t, base::Error> Spawn(const char* path, char* const argv[], char* const envp[],
                                        const ChildStreams& streams, const ChildIdentity* identity,
                                        bool own_group) {
  std::expected<Pipe, base::Error> report = MakePipe();
  if (!report) return std::unexpected(report.error());
  // The child's descriptor 3 may be taken by a passed one, while the report must last until exec.
  if (streams.passed >= 0 && report->write.get() == 3) {
    base::UniqueFd moved(::fcntl(3, F_DUPFD_CLOEXEC, 4));
    if (!moved) return base::Fail(base::PathErrorText("fork/exec", path, errno));
    report->write = std::move(moved);
  }
  const ChildPlan plan{path, argv, envp, streams, report->write.get(), ::getpid(), DescriptorLimit(), identity,
                       own_group};

  pid_t pid = -1;
  int fork_error = 0;
  {
    ScopedBlockedSignals blocked;
    pid = ::fork();
    if (pid == 0) BecomeProgram(plan);
    fork_error = errno;
  }
  if (pid < 0) return base::Fail(base::PathErrorText("fork/exec", path, fork_error));

  // End of file means the child's exec closed the write end and succeeded (a child that another
  // thread forked meanwhile drops its copy at its own exec).
  report->write.reset();
  const int start_failure = ReadStartFailure(report->read.get());
  if (start_failure == 0) return pid;
  Reap(pid);
  return base::Fail(base::PathErrorText("fork/exec", path, start_failure));
}

}  // namespace process
