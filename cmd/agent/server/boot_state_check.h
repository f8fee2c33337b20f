// The boot state an update may start from, checked before anything is downloaded or written.
#pragma once

#include <expected>

#include "base/error.h"
#include "bootenv/slots.h"

namespace agent {

// Refuses an update (with the text the caller gets) when GRUB's environment block cannot be read,
// when a trial is pending (bootenv::CheckNoPendingTrial), or when the boot default switch that
// would end the update could not be written safely. A machine without a block yet may update: the
// switch creates it.
std::expected<void, base::Error> CheckBootStateAllowsUpdate(const bootenv::MachinePaths& machine);

}  // namespace agent
