#include "process/run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>

#include "base/error.h"
#include "base/io.h"
#include "base/text.h"
#include "process/look_path.h"
#include "process/pipe.h"
#include "process/spawn.h"
#include "process/wait_status.h"

extern char** environ;

namespace process {
namespace {

// Appends what one read of `fd` gives to `out`; false once the pipe has ended or failed.
bool ReadSome(int fd, std::string& out) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    out.append(buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Blocks SIGPIPE on the calling thread for a scope, so that writing to a program that stopped
// reading fails with EPIPE instead of ending the caller whatever its signal settings; the signal
// such a write raised is taken back before the mask is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeBlocked() {
    if (raised_) {
      const timespec now{};
      while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  void NoteRaised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool raised_ = false;
};

// Writes `input` to `to_child` while collecting `from_child` into `out`, until every writer of
// `from_child` has closed it. Both at once, so a program that answers before it has read all its
// input cannot stall the two sides; input it stops taking (a closed pipe) is dropped.
// Events of `channel`, when given, are handed to it along the way, and `observer`'s tick, when
// given, runs with `pid` every interval.
void Exchange(base::UniqueFd to_child, int from_child, std::string_view input, std::string& out,
              SideChannel* channel, const Observer* observer, pid_t pid) {
  using Clock = std::chrono::steady_clock;
  if (input.empty() || ::fcntl(to_child.get(), F_SETFL, O_NONBLOCK) != 0) to_child.reset();
  SigpipeBlocked sigpipe_blocked;
  size_t sent = 0;
  bool channel_open = channel != nullptr;
  const bool ticking = observer != nullptr && observer->tick;
  Clock::time_point next_tick = Clock::now() + (ticking ? observer->interval : Clock::duration{});
  while (true) {
    // A descriptor of -1 is skipped by poll.
    pollfd watched[3] = {{from_child, POLLIN, 0},
                         {to_child.get(), POLLOUT, 0},
                         {channel_open ? channel->parent_end : -1, POLLIN, 0}};
    int timeout = -1;
    if (ticking) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    if (::poll(watched, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ticking && Clock::now() >= next_tick) {
      observer->tick(pid);
      next_tick = Clock::now() + observer->interval;
    }
    if (channel_open && watched[2].revents != 0) channel_open = channel->on_event();
    if (to_child && watched[1].revents != 0) {
      const ssize_t n = ::write(to_child.get(), input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno == EPIPE) sigpipe_blocked.NoteRaised();
      if (sent == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) to_child.reset();
    }
    if (watched[0].revents != 0 && !ReadSome(from_child, out)) return;
  }
}

// Waits until the child `pid` has ended, leaving it unreaped: while it is a zombie, its pid (and
// so its process group's id) names nothing else.
void AwaitEnd(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// Reaps the ended child `pid` and notes in `outcome` how it ended.
void Reap(pid_t pid, Outcome& outcome) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.failure = base::Error("wait: " + base::ErrnoText(errno));
      return;
    }
  }
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (std::optional<std::string> failure = FailureOf(status)) outcome.failure = base::Error(std::move(*failure));
}

// Runs `name` with `args`; with `input`, feeds it and keeps standard error apart; with `observer`,
// follows it.
Outcome RunProgram(const std::string& name, const std::vector<std::string>& args,
                   std::optional<std::string_view> input, SideChannel* channel,
                   const ChildIdentity* identity, const Observer* observer) {
  std::expected<std::string, base::Error> path = LookPath(name);
  if (!path) return {"", path.error(), std::nullopt};

  std::vector<std::string> arguments;
  arguments.reserve(args.size() + 1);
  arguments.push_back(name);
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::expected<Pipe, base::Error> output = MakePipe();
  if (!output) return {"", output.error(), std::nullopt};
  std::optional<Pipe> feed;
  ChildStreams streams{.input = -1, .output = output->write.get(), .error = -1};
  if (input) {
    std::expected<Pipe, base::Error> made = MakePipe();
    if (!made) return {"", made.error(), std::nullopt};
    feed.emplace(std::move(*made));
    streams.input = feed->read.get();
    streams.error = 2;
  }
  if (channel != nullptr) streams.passed = channel->child_end.get();
  Stopper* const stopper = observer != nullptr ? observer->stop : nullptr;
  if (stopper != nullptr && stopper->stopped()) return {"", base::Error("not started: stopped"), std::nullopt};
  std::expected<pid_t, base::Error> pid =
      Spawn(path->c_str(), argv.data(), environ, streams, identity, /*own_group=*/stopper != nullptr);
  if (!pid) return {"", pid.error(), std::nullopt};
  // A stop from here on kills the group; one that came since the look above kills it at once.
  if (stopper != nullptr) stopper->Attach(*pid);
  // Only the child (and whatever it starts) may hold the write end now, so end of file means
  // every one of them has let go of it.
  output->write.reset();
  if (channel != nullptr) channel->child_end.reset();

  // This thread stays here until the child has exited: the child's death signal is tied to it.
  Outcome outcome;
  if (feed || channel != nullptr || observer != nullptr) {
    if (feed) feed->read.reset();
    Exchange(feed ? std::move(feed->write) : base::UniqueFd(), output->read.get(), input.value_or(""),
             outcome.output, channel, observer, *pid);
  } else {
    // Until every writer has closed the pipe; a failed read ends the collecting the same way.
    (void)base::ReadAll(output->read.get(), outcome.output);
  }
  if (stopper != nullptr) {
    // Until the leader is reaped, a stop still reaches whatever it left running in its group.
    AwaitEnd(*pid);
    stopper->Detach();
  }
  Reap(*pid, outcome);
  return outcome;
}

}  // namespace

Outcome Run(const std::string& name, const std::vector<std::string>& args) {
  return RunProgram(name, args, std::nullopt, nullptr, nullptr, nullptr);
}

Outcome Run(const std::string& name, const std::vector<std::string>& args, const Observer& observer) {
  return RunProgram(name, args, std::nullopt, nullptr, nullptr, &observer);
}

Outcome RunWithInput(const std::string& name, const std::vector<std::string>& args, std::string_view input) {
  return RunProgram(name, args, input, nullptr, nullptr, nullptr);
}

Outcome RunWithInput(const std::string& name, const std::vector<std::string>& args, std::string_view input,
                     SideChannel channel, std::optional<ChildIdentity> identity, const Observer& observer) {
  return RunProgram(name, args, input, &channel, identity ? &*identity : nullptr,
                    observer.tick || observer.stop != nullptr ? &observer : nullptr);
}

}  // namespace process
