// tessalctl watch: follows the daemon's live state until interrupted, one line per state.
#pragma once

#include <string>
#include <vector>

namespace tessalctl {

// Runs `tessalctl watch [--socket PATH]` (`args` from "watch" on): prints each state the daemon
// sends on standard output as "<local time>  <summary>" until SIGINT or SIGTERM (exit 0). Exits 2
// for bad usage, 3 when the socket cannot be reached, 1 when the daemon has no state stream, 6
// when the stream ends otherwise (the daemon went away or restarted).
int RunWatch(const std::vector<std::string>& args);

}  // namespace tessalctl
