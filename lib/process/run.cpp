#include "process/run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>

#include "base/error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "process/look_path.h"
#include "process/wait_status.h"

extern char** environ;

namespace process {
namespace {

// The descriptor changes the child makes before exec; destroyed with the scope.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The signal state the child starts with; destroyed with the scope.
class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Moves `fd` to 3 or above, so redirecting the child's 0, 1 and 2 can never overwrite it.
UniqueFd AboveStandardStreams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

struct OutputPipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose ends sit above the standard streams: no other child can inherit it.
std::expected<OutputPipe, Error> MakeOutputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe2: " + ErrnoText(errno));
  OutputPipe pipe{AboveStandardStreams(UniqueFd(fds[0])), AboveStandardStreams(UniqueFd(fds[1]))};
  if (!pipe.read || !pipe.write) return Fail("fcntl: " + ErrnoText(errno));
  return pipe;
}

// Starts `path` with `argv`: stdin from /dev/null, stdout and stderr onto `output`, nothing else
// open, signals unblocked and SIGPIPE at its default. Returns the pid or the errno of the failure,
// including one from exec in the child.
std::expected<pid_t, int> Spawn(const std::string& path, const std::vector<char*>& argv, int output) {
  FileActions actions;
  int error = ::posix_spawn_file_actions_adddup2(actions.get(), output, 1);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(actions.get(), output, 2);
  if (error == 0) error = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  // Descriptors other threads opened without close-on-exec must not reach the child either.
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (error != 0) return std::unexpected(error);

  SpawnAttributes attributes;
  sigset_t no_signals;
  sigset_t default_signals;
  ::sigemptyset(&no_signals);
  ::sigemptyset(&default_signals);
  ::sigaddset(&default_signals, SIGPIPE);
  error = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error == 0) error = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
  if (error != 0) return std::unexpected(error);

  pid_t pid = -1;
  error = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (error != 0) return std::unexpected(error);
  return pid;
}

// Appends everything readable from `fd` to `out` until every writer has closed it.
void ReadToEnd(int fd, std::string& out) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// Reaps the ended child `pid` and says how it failed, if it did.
std::optional<std::string> WaitFailure(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "wait: " + ErrnoText(errno);
  }
  return FailureOf(status);
}

}  // namespace

Outcome Run(const std::string& name, const std::vector<std::string>& args) {
  std::expected<std::string, Error> path = LookPath(name);
  if (!path) return {"", path.error().text};

  std::vector<std::string> arguments;
  arguments.reserve(args.size() + 1);
  arguments.push_back(name);
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::expected<OutputPipe, Error> pipe = MakeOutputPipe();
  if (!pipe) return {"", pipe.error().text};
  std::expected<pid_t, int> pid = Spawn(*path, argv, pipe->write.get());
  if (!pid) return {"", PathErrorText("fork/exec", *path, pid.error())};
  // Only the child (and whatever it starts) may hold the write end now, so end of file means
  // every one of them has let go of it.
  pipe->write.reset();

  Outcome outcome;
  ReadToEnd(pipe->read.get(), outcome.output);
  outcome.failure = WaitFailure(*pid);
  return outcome;
}

}  // namespace process
