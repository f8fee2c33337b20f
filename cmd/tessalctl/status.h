// tessalctl status: the machine's boot state as an operator asks for it first, read from the
// machine itself (the running root and GRUB's environment block), so it works without the daemon.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "bootenv/env_block.h"
#include "bootenv/slots.h"

namespace tessalctl {

struct BootStatus {
  std::expected<bootenv::RunningSlot, base::Error> running;
  std::expected<bootenv::EnvBlock, base::Error> environment;
};

// Reads both parts; a part that cannot be read carries the reason.
BootStatus ReadBootStatus(const bootenv::MachinePaths& machine);

// One line per field: running slot, boot default, last good, trial, rolled back.
std::string StatusText(const BootStatus& status);

// The same fields as one JSON object; an unreadable part's fields are null and its reason is in
// "errors".
std::string StatusJson(const BootStatus& status);

// Prints the status (`args`: "status" [--json]); 0 when any part was read, 1 when none, 2 for bad
// usage.
int RunStatus(const std::vector<std::string>& args, const bootenv::MachinePaths& machine = {});

}  // namespace tessalctl
