/*
 * Two independent reads each fill one field, so a mount table that cannot be read still leaves the
 * boot default reported, and the reverse.
 */
#include "agent/server/machine_slots.h"

#include "bootenv/env_file.h"
#include "bootenv/trial.h"

namespace agent {

MachineSlots ReadMachineSlots(const bootenv::MachinePaths& machine) {
  MachineSlots slots;
  if (const auto running = bootenv::ReadRunningSlot(machine)) slots.running = running->entry;
  if (const auto environment = bootenv::ReadEnvFile(machine.grubenv)) {
    slots.boot_default = environment->Get(bootenv::kSavedEntry);
  }
  return slots;
}

}  // namespace agent
