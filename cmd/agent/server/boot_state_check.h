// The boot state an update may start from, checked before anything is downloaded or written.
#pragma once

#include <expected>

#include "base/error.h"
#include "bootenv/slots.h"

namespace agent {

// Refuses an update (with the text the caller gets) when a slot's device does not resolve (a
// partition label not there), when the running slot cannot be told (the switch at the end could
// arm no trial, and a default that moves without one is never proven nor rolled back), when GRUB's
// environment block cannot be read, when a trial is pending (bootenv::CheckNoPendingTrial), or
// when the boot default switch that would end the update could not be written safely. A machine
// without a block yet may update: the switch creates it.
std::expected<void, base::Error> CheckBootStateAllowsUpdate(const bootenv::MachinePaths& machine);

}  // namespace agent
