// tessalctl bless: what tessald-bless.service runs once the boot is complete. The running slot's
// entry, when it is on trial, becomes the last good one; a rolled-back update is reported once.
#pragma once

#include <string>
#include <vector>

#include "bootenv/slots.h"

namespace tessalctl {

// Blesses the running slot in `machine`'s environment block with at most one write; prints what
// it did on standard output (one line each, for the journal) and failures on standard error.
// Returns the exit status: 0 done (also when nothing needed doing), 1 failed, 2 bad usage.
int RunBless(const std::vector<std::string>& args, const bootenv::MachinePaths& machine = {});

}  // namespace tessalctl
