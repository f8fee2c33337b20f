// tessalctl end-trial: ends a trial of the slot that is not running (an operator booted the last
// good entry from GRUB's menu while the other slot was on trial), so that the running slot is the
// boot default and the last good one again, and the machine can take its next update.
#pragma once

#include <string>
#include <vector>

#include "bootenv/slots.h"

namespace tessalctl {

// Ends the pending trial in `machine`'s environment block with at most one write; prints what it
// did on standard output and failures on standard error. Returns the exit status: 0 done (also
// when no trial was pending), 1 failed or refused, 2 bad usage.
int RunEndTrial(const std::vector<std::string>& args, const bootenv::MachinePaths& machine = {});

}  // namespace tessalctl
