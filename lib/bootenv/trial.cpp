#include "bootenv/trial.h"

#include "base/text.h"
#include "bootenv/slots.h"

namespace bootenv {
namespace {

// The entry a failed trial of `trial` goes back to, as GRUB's fragment picks it: the last good
// entry when it is a slot's other than the trial, else the other slot.
std::string RollbackEntry(const EnvBlock& block, const std::string& trial) {
  const std::string good = block.Get(kGood);
  if ((good == "A" || good == "B") && good != trial) return good;
  return OtherEntry(trial);
}

void EndPendingTrial(EnvBlock& block) {
  block.Set(kTrial, "");
  block.Set(kTries, "");
}

}  // namespace

std::expected<EnvBlock, base::Error> SetDefault(EnvBlock block, std::string_view entry, std::string_view running) {
  const std::string trial = block.Get(kTrial);
  if (!trial.empty() && trial == running && entry != running) {
    if (entry != block.Get(kGood)) {
      return base::Fail("slot " + trial + " is running on trial and is not yet blessed: making " + std::string(entry) +
                        " the default would leave no proven slot to come back to");
    }
    // Back to the proven slot: the running one's trial ends unblessed.
    block.Set(kSavedEntry, entry);
    EndPendingTrial(block);
    return block;
  }
  block.Set(kSavedEntry, entry);
  if (entry == running) {
    // The entry on trial stays on trial: only its blessing makes it good.
    if (trial != entry) EndPendingTrial(block);
    return block;
  }
  block.Set(kTrial, entry);
  block.Set(kTries, kFullTries);
  block.Set(kGood, running);
  block.Set(kFailed, "");
  block.Set(kFailedLogged, "");
  return block;
}

std::expected<void, base::Error> CheckNoPendingTrial(const EnvBlock& block, const std::optional<std::string>& running) {
  const std::string trial = block.Get(kTrial);
  if (trial.empty()) return {};
  // The block may hold anything: its values reach the caller's terminal escaped, each text one line.
  const std::string shown = base::PrintableText(trial);
  if (running && trial == *running) {
    return base::Fail("refusing to update: slot " + shown +
                      " is running on trial and is not yet blessed (bless it with \"tessalctl bless\", or restart to "
                      "fall back to " + RollbackEntry(block, trial) + ")");
  }
  if (running) {
    return base::Fail("refusing to update: slot " + shown + " still has a trial pending while slot " + *running +
                      " runs (end it with \"tessalctl end-trial\", which keeps slot " + *running +
                      " as the boot default and the last good slot)");
  }
  return base::Fail("refusing to update: slot " + shown +
                    " has a trial pending and the running slot is unknown (end it with \"tessalctl end-trial\" on the "
                    "slot that should stay)");
}

std::expected<EnvBlock, base::Error> EndTrial(EnvBlock block, std::string_view running) {
  const std::string trial = block.Get(kTrial);
  if (OtherEntry(running).empty()) return base::Fail("the running entry " + std::string(running) + " is not a slot's");
  if (trial == running) {
    return base::Fail("slot " + trial + " is the running slot's own trial: bless it with \"tessalctl bless\", or "
                      "restart to let GRUB count its tries");
  }
  block.Set(kSavedEntry, running);
  block.Set(kGood, running);
  EndPendingTrial(block);
  return block;
}

std::optional<std::string> GrubNotCounting(const EnvBlock& block, std::string_view running, bool written_before_boot) {
  const std::string trial = block.Get(kTrial);
  if (!written_before_boot || trial.empty() || block.Get(kTries) != kFullTries) return std::nullopt;
  if (trial == running) {
    return "slot " + trial + " booted on trial without GRUB counting a try: GRUB does not read tessald's fragment, "
           "so a slot that fails to boot would not be rolled back";
  }
  if (block.Get(kGood) == running) {
    return "slot " + trial + " has been on trial since before this boot, yet GRUB booted slot " + std::string(running) +
           " without counting a try: GRUB cannot save its environment block here, so every update restarts into "
           "the last good slot";
  }
  return std::nullopt;
}

Blessing Bless(EnvBlock block, std::string_view running, bool written_before_boot) {
  std::vector<std::string> lines;
  if (auto warning = GrubNotCounting(block, running, written_before_boot)) lines.push_back(std::move(*warning));
  const std::string failed = block.Get(kFailed);
  if (!failed.empty() && block.Get(kFailedLogged) != "yes") {
    // GRUB ends a trial after its last try, or at once when it cannot load the slot: either way
    // the running slot is the one it came back to.
    lines.push_back("the update to slot " + failed + " was rolled back: it failed its trial, so slot " +
                    std::string(running) + " booted again");
    block.Set(kFailedLogged, "yes");
  }
  const std::string trial = block.Get(kTrial);
  if (trial.empty()) {
    if (lines.empty()) lines.push_back("slot " + std::string(running) + " is running; no trial to bless");
  } else if (trial == running) {
    block.Set(kGood, running);
    EndPendingTrial(block);
    lines.push_back("slot " + trial + " booted on trial and is now the last good slot");
  } else {
    lines.push_back("slot " + trial + " is on trial but slot " + std::string(running) + " is running; not blessed");
  }
  return {std::move(block), std::move(lines)};
}

}  // namespace bootenv
