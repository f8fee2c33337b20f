#include "agent/server/boot_state_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/text.h"
#include "bootenv/env_file.h"
#include "bootenv/trial.h"

namespace agent {
namespace {

// Each slot's device must exist by the time an update needs it; a partition label's link that
// does not resolve is named here rather than failing later at lsblk or dd.
std::expected<void, base::Error> CheckSlotsResolve(const bootenv::MachinePaths& machine) {
  for (const auto& [entry, device] : {std::pair{"A", &machine.slot_a}, std::pair{"B", &machine.slot_b}}) {
    struct stat status {};
    if (::stat(device->c_str(), &status) != 0) {
      return base::Fail("refusing to update: slot " + std::string(entry) + "'s device " + *device +
                        " does not resolve: " + base::ErrnoText(errno));
    }
  }
  return {};
}

}  // namespace

std::expected<void, base::Error> CheckBootStateAllowsUpdate(const bootenv::MachinePaths& machine) {
  if (auto resolved = CheckSlotsResolve(machine); !resolved) return resolved;
  // The switch at the end arms a trial of the new slot, which needs the running slot as the one to
  // come back to; without it the switch refuses, so the update is refused now, before anything is
  // written.
  const auto running = bootenv::ReadRunningSlot(machine);
  if (!running) return base::Fail("refusing to update: cannot tell the running slot: " + running.error().text);
  struct stat status {};
  if (::lstat(machine.grubenv.c_str(), &status) != 0 && errno == ENOENT) return {};
  const auto snapshot = bootenv::ReadEnvSnapshot(machine.grubenv);
  if (!snapshot) return base::Fail("refusing to update: cannot read the boot state: " + snapshot.error().text);
  if (auto checked = bootenv::CheckNoPendingTrial(snapshot->block, running->entry); !checked) return checked;
  // The switch at the end arms a trial of the other slot: found impossible there, it would come
  // after the slot was already overwritten.
  const auto armed = bootenv::SetDefault(snapshot->block, bootenv::OtherEntry(running->entry), running->entry);
  if (!armed) return base::Fail("refusing to update: " + armed.error().text);
  if (auto planned = bootenv::PlanWrite(machine.grubenv, snapshot->bytes, *armed); !planned) {
    return base::Fail("refusing to update: the boot default cannot be switched safely: " + planned.error().text);
  }
  return {};
}

}  // namespace agent
