// Which slot the machine runs and which one GRUB boots next, as the live state shows them.
#pragma once

#include "agent/server/status_hub.h"
#include "bootenv/slots.h"

namespace agent {

// The running slot from the mount table and the boot default from GRUB's environment block;
// either is empty when it cannot be read, so that the state still goes out.
MachineSlots ReadMachineSlots(const bootenv::MachinePaths& machine);

}  // namespace agent
