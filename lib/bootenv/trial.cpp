#include "bootenv/trial.h"

namespace bootenv {

EnvBlock SetDefault(EnvBlock block, std::string_view entry, const std::optional<std::string>& running) {
  block.Set(kSavedEntry, entry);
  if (!running || entry == *running) {
    // The entry on trial stays on trial: only its blessing makes it good.
    if (block.Get(kTrial) != entry) {
      block.Unset(kTrial);
      block.Unset(kTries);
    }
    return block;
  }
  block.Set(kTrial, entry);
  block.Set(kTries, kFullTries);
  block.Set(kGood, *running);
  block.Unset(kFailed);
  block.Unset(kFailedLogged);
  return block;
}

Blessing Bless(EnvBlock block, std::string_view running) {
  std::vector<std::string> lines;
  const std::string failed = block.Get(kFailed);
  if (!failed.empty() && block.Get(kFailedLogged) != "yes") {
    lines.push_back("the update to slot " + failed + " was rolled back: it did not boot in " + kFullTries +
                    " tries, so slot " + block.Get(kGood) + " booted again");
    block.Set(kFailedLogged, "yes");
  }
  const std::string trial = block.Get(kTrial);
  if (trial.empty()) {
    if (lines.empty()) lines.push_back("slot " + std::string(running) + " is running; no trial to bless");
  } else if (trial == running) {
    block.Set(kGood, running);
    block.Unset(kTrial);
    block.Unset(kTries);
    lines.push_back("slot " + trial + " booted on trial and is now the last good slot");
  } else {
    lines.push_back("slot " + trial + " is on trial but slot " + std::string(running) + " is running; not blessed");
  }
  return {std::move(block), std::move(lines)};
}

}  // namespace bootenv
