#include "process/run.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>

#include "base/error.h"
#include "base/text.h"
#include "process/look_path.h"
#include "process/pipe.h"
#include "process/spawn.h"
#include "process/wait_status.h"

extern char** environ;

namespace process {
namespace {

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
std::optional<base::Error> WaitFailure(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error("wait: " + base::ErrnoText(errno));
  }
  if (std::optional<std::string> failure = FailureOf(status)) return base::Error(std::move(*failure));
  return std::nullopt;
}

}  // namespace

Outcome Run(const std::string& name, const std::vector<std::string>& args) {
  std::expected<std::string, base::Error> path = LookPath(name);
  if (!path) return {"", path.error()};

  std::vector<std::string> arguments;
  arguments.reserve(args.size() + 1);
  arguments.push_back(name);
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::expected<Pipe, base::Error> pipe = MakePipe();
  if (!pipe) return {"", pipe.error()};
  std::expected<pid_t, base::Error> pid = Spawn(path->c_str(), argv.data(), environ, pipe->write.get());
  if (!pid) return {"", pid.error()};
  // Only the child (and whatever it starts) may hold the write end now, so end of file means
  // every one of them has let go of it.
  pipe->write.reset();

  // This thread stays here until the child has exited: the child's death signal is tied to it.
  Outcome outcome;
  ReadToEnd(pipe->read.get(), outcome.output);
  outcome.failure = WaitFailure(*pid);
  return outcome;
}

}  // namespace process
