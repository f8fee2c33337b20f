#include "agent/server/boot_state_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "bootenv/env_file.h"
#include "bootenv/trial.h"

namespace agent {

std::expected<void, base::Error> CheckBootStateAllowsUpdate(const bootenv::MachinePaths& machine) {
  struct stat status {};
  if (::lstat(machine.grubenv.c_str(), &status) != 0 && errno == ENOENT) return {};
  const auto snapshot = bootenv::ReadEnvSnapshot(machine.grubenv);
  if (!snapshot) return base::Fail("refusing to update: cannot read the boot state: " + snapshot.error().text);
  const auto running_slot = bootenv::ReadRunningSlot(machine);
  const std::optional<std::string> running =
      running_slot ? std::optional(running_slot->entry) : std::nullopt;
  if (auto checked = bootenv::CheckNoPendingTrial(snapshot->block, running); !checked) return checked;
  if (!running) return {};
  // The switch at the end arms a trial of the other slot: found impossible there, it would come
  // after the slot was already overwritten.
  const auto armed = bootenv::SetDefault(snapshot->block, bootenv::OtherEntry(*running), running);
  if (!armed) return base::Fail("refusing to update: " + armed.error().text);
  if (auto planned = bootenv::PlanWrite(machine.grubenv, snapshot->bytes, *armed); !planned) {
    return base::Fail("refusing to update: the boot default cannot be switched safely: " + planned.error().text);
  }
  return {};
}

}  // namespace agent
