#include "tessalctl/check_serving.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "net/listener.h"
#include "support/fd_redirect.h"
#include "support/files.h"
#include "support/state_daemon.h"
#include "support/temp_dir.h"
#include "tessalctl/state_stream.h"

namespace tessalctl {
namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs `tessalctl check-serving` with `args` after the command name, through `probe`.
Ran CheckServing(std::vector<std::string> args, const ServingProbe& probe = {}) {
  args.insert(args.begin(), "check-serving");
  TempDir dir;
  const std::string out_path = dir / "out";
  base::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Ran ran;
  std::fflush(stdout);
  StderrCapture err;
  {
    ScopedRedirect redirect(out.get(), 1);
    ran.code = RunCheckServing(args, probe);
    std::fflush(stdout);
  }
  ran.err = err.Stop();
  ran.out = ReadFile(out_path);
  return ran;
}

TEST(CheckServing, PassesOnceTheDaemonAnswersWithItsState) {
  TempDir dir;
  const std::string socket = dir / "tessald.sock";
  agent::State state;
  state.set_phase(agent::State::IDLE);
  StateDaemon served(socket, state);
  const Ran ran = CheckServing({"--socket", socket});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "tessald serves on " + socket + ": idle\n");
  EXPECT_EQ(ran.err, "");
}

// At boot the check may start before the daemon has made its socket: it waits for it.
TEST(CheckServing, WaitsForADaemonThatStartsLater) {
  TempDir dir;
  const std::string socket = dir / "tessald.sock";
  std::optional<StateDaemon> served;
  std::thread starting([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    served.emplace(socket, agent::State());
  });
  const Ran ran = CheckServing({"--timeout=60", "--socket=" + socket});
  starting.join();
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "tessald serves on " + socket + ": idle\n");
}

// A clock that moves only when the check pauses, and a try at the daemon's state that may take as
// long as the daemon needs to answer: the check's bound passes after the same tries however
// fast the machine, and no try is cut short by it.
ServingProbe PausedClock() {
  auto now = std::make_shared<ServingProbe::Clock::time_point>(ServingProbe::Clock::now());
  return ServingProbe{.now = [now] { return *now; },
                      .sleep_until = [now](ServingProbe::Clock::time_point until) { *now = std::max(*now, until); },
                      .read_state = [](const std::string& socket_path, rpc::Deadline) {
                        return ReadState(socket_path, std::chrono::steady_clock::now() + std::chrono::seconds(60));
                      }};
}

// What does not count as serving fails once the bound has passed, with the last reason.
TEST(CheckServing, FailsWithTheReasonOnceTheBoundPasses) {
  enum class Peer { kNone, kSilent, kNoLiveState };
  struct Case {
    const char* name;
    Peer peer;
    const char* reason;  // after "... within 1 s: "; "@" stands for the socket's path
  };
  const Case cases[] = {
      {"no socket", Peer::kNone, "connect @: no such file or directory"},
      // A socket that accepts into its backlog but never answers: only the bound ends the call, on
      // the real clock.
      {"a socket that never answers", Peer::kSilent, "no state from the daemon in time"},
      {"a server without agent.Status", Peer::kNoLiveState,
       "the daemon serves no live state (unknown service agent.Status)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir / "tessald.sock";
    std::optional<net::Listener> silent;
    std::optional<StateDaemon> served;
    if (c.peer == Peer::kSilent) {
      auto listener = net::ListenUnix(socket);
      ASSERT_TRUE(listener) << listener.error().text;
      silent = std::move(*listener);
    }
    if (c.peer == Peer::kNoLiveState) served.emplace(socket, std::nullopt);
    const Ran ran =
        CheckServing({"--socket", socket, "--timeout", "1"}, c.peer == Peer::kSilent ? ServingProbe{} : PausedClock());
    std::string reason = c.reason;
    if (const size_t at = reason.find('@'); at != std::string::npos) reason.replace(at, 1, socket);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "tessalctl: check-serving: tessald did not serve on " + socket + " within 1 s: " + reason + "\n");
  }
}

TEST(CheckServing, RefusesBadUsage) {
  const std::vector<std::string> cases[] = {
      {"--timeout", "0"}, {"--timeout=-3"}, {"--timeout", "5s"}, {"--timeout"}, {"--socket"},
      {"--socket="},      {"--json"},       {"now"},             {"--socket=/s", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const Ran ran = CheckServing(args);
    EXPECT_EQ(ran.code, 2);
    EXPECT_TRUE(ran.err.ends_with("\nUsage: tessalctl check-serving [--socket PATH] [--timeout SECONDS]\n")) << ran.err;
  }
}

}  // namespace
}  // namespace tessalctl
