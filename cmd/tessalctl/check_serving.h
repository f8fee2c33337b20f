// tessalctl check-serving: the check tessald-serving.service runs before boot-complete.target, so
// that a trial boot is blessed only once tessald serves on its socket in this boot, that is, once
// the machine can take its next update. The daemon serves when it answers its live-state call
// (agent.Status/Watch) with a state; a socket that exists, or even accepts, proves less.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "agent/api/status.pb.h"
#include "base/error.h"
#include "rpc/client_connection.h"

namespace tessalctl {

inline constexpr int kDefaultServingTimeoutSeconds = 300;

// What the check takes from outside: the time, the pause between tries, and one try at the
// daemon's state until a deadline (ReadState). The real ones unless a test gives its own.
struct ServingProbe {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now = Clock::now;
  std::function<void(Clock::time_point)> sleep_until;  // none: the thread sleeps
  std::function<std::expected<agent::State, base::Error>(const std::string& socket_path, rpc::Deadline deadline)>
      read_state;  // none: ReadState
};

// Runs `tessalctl check-serving [--socket PATH] [--timeout SECONDS]` (`args` from "check-serving"
// on): asks the daemon on PATH (default kDefaultSocket) for its state until it answers or SECONDS
// (default kDefaultServingTimeoutSeconds, at least 1) have passed, asking again every half second
// while the socket is missing, refuses or the call breaks. Prints one line on standard output
// when the daemon answered (exit 0); otherwise the last reason on standard error (exit 1).
// Exits 2 for bad usage.
int RunCheckServing(const std::vector<std::string>& args, const ServingProbe& probe = {});

}  // namespace tessalctl
