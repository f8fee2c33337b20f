// The host programs the update runs: the mount-point query and any command run to its end.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "agent/server/host.h"
#include "base/error.h"

namespace agent {

// Runs `name` with `args`; fails with "fail to run command:<name> [args] out:<output> err:<why>".
std::expected<void, base::Error> runCommand(Host& host, const std::string& name, const std::vector<std::string>& args);

// The same, calling `tick` with the command's process id about every 250 ms while it runs, and
// under `stop` when set (the command and what it started can then be killed from another thread).
std::expected<void, base::Error> runCommand(Host& host, const std::string& name, const std::vector<std::string>& args,
                                            const std::function<void(pid_t)>& tick, process::Stopper* stop);

// The mount point lsblk reports for `partition`, trimmed of surrounding white space (may be empty).
std::expected<std::string, base::Error> MountPoint(Host& host, const std::string& partition);

}  // namespace agent
