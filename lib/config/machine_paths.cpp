/*
 * Copies a configuration's two slots into a default-built bootenv::MachinePaths, leaving its other
 * fields alone; an error from reading the configuration is passed on unchanged.
 */
#include "config/machine_paths.h"

namespace config {

bootenv::MachinePaths MachinePathsOf(const MachineConfig& machine) {
  bootenv::MachinePaths paths;
  paths.slot_a = machine.slot_a;
  paths.slot_b = machine.slot_b;
  return paths;
}

std::expected<bootenv::MachinePaths, base::Error> ReadMachinePaths(const std::string& path) {
  auto machine = ReadMachineConfig(path);
  if (!machine) return std::unexpected(machine.error());
  return MachinePathsOf(*machine);
}

}  // namespace config
