// tessalctl check-serving: the check tessald-serving.service runs before boot-complete.target, so
// that a trial boot is blessed only once tessald serves on its socket in this boot, that is, once
// the machine can take its next update. The daemon serves when it answers its live-state call
// (agent.Status/Watch) with a state; a socket that exists, or even accepts, proves less.
#pragma once

#include <string>
#include <vector>

namespace tessalctl {

inline constexpr int kDefaultServingTimeoutSeconds = 300;

// Runs `tessalctl check-serving [--socket PATH] [--timeout SECONDS]` (`args` from "check-serving"
// on): asks the daemon on PATH (default kDefaultSocket) for its state until it answers or SECONDS
// (default kDefaultServingTimeoutSeconds, at least 1) have passed, asking again every half second
// while the socket is missing, refuses or the call breaks. Prints one line on standard output
// when the daemon answered (exit 0); otherwise the last reason on standard error (exit 1).
// Exits 2 for bad usage.
int RunCheckServing(const std::vector<std::string>& args);

}  // namespace tessalctl
