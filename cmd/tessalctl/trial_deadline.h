// tessalctl trial-deadline: what tessald-trial-deadline.service runs when its timer fires, a fixed
// time after boot (15 minutes unless a drop-in changes it). A trial boot of the running slot that
// is still not blessed by then will not be: a check ordered before boot-complete.target failed or
// hangs. Restarting then lets GRUB try the slot again while it has tries left and go back to the
// last good slot after the last, with nobody at the machine. Every other state, and a state that
// cannot be read, leaves the machine running: a restart on a good slot would only loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bootenv/slots.h"

namespace tessalctl {

// Runs `tessalctl trial-deadline` (`args` from "trial-deadline" on; it takes no more). Reads the
// running slot and `machine`'s environment block; when the entry on trial is the running one, it
// prints why on standard output and runs `systemctl reboot` (found on PATH), exiting with its
// status (1 when it could not run). Otherwise it prints why it does nothing and exits 0. Exits 1
// with the reason, restarting nothing, when either cannot be read; 2 for bad usage. `since_boot`
// is how long ago the machine booted, for the line; nothing reads the clock.
int RunTrialDeadline(const std::vector<std::string>& args, const bootenv::MachinePaths& machine = {},
                     std::optional<std::chrono::seconds> since_boot = std::nullopt);

}  // namespace tessalctl
