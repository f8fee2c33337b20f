// The places a program reads this machine's boot state from, with the slots its configuration
// names: what tessalctl and grub2-set-default use, so that they and the daemon agree on a machine.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "bootenv/slots.h"
#include "config/machine_config.h"

namespace config {

// The machine's fixed places (GRUB's block, the mount table, the trusted keys) with `machine`'s slots.
bootenv::MachinePaths MachinePathsOf(const MachineConfig& machine);

// MachinePathsOf the configuration in the file at `path`; fails as ReadMachineConfig does.
std::expected<bootenv::MachinePaths, base::Error> ReadMachinePaths(const std::string& path = kConfigPath);

}  // namespace config
