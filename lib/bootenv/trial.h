// Trial boots, as tessald's side of them: the variables that GRUB's fallback fragment
// (packaging/grub/fallback.cfg) and tessald share in the environment block, and the two changes
// tessald makes to them — arming a trial when the boot default switches to the other slot, and
// blessing the running entry once its boot completed. Pure: callers read and write the block.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bootenv/env_block.h"

namespace bootenv {

inline constexpr const char* kSavedEntry = "saved_entry";
inline constexpr const char* kTrial = "tessald_trial";           // entry on trial; empty: none
inline constexpr const char* kTries = "tessald_tries";           // boots it has left: 3 2 1 0
inline constexpr const char* kGood = "tessald_good";             // last good entry
inline constexpr const char* kFailed = "tessald_failed";         // entry whose trial failed
inline constexpr const char* kFailedLogged = "tessald_failed_logged";  // "yes" once reported
inline constexpr const char* kFullTries = "3";

// The block after making `entry` the boot default while `running` is the running entry. Switching
// away from the running entry puts `entry` on trial with full tries and records `running` as last
// good. Switching to the running entry arms nothing and ends a pending trial of another entry,
// which GRUB would boot instead. While the running entry is itself on trial, the only switch
// allowed is back to the last good entry (which ends that trial): any other would make an
// unproven slot the one to come back to. There is no switch while the running entry is unknown:
// a new default without a trial would never be proven nor rolled back.
std::expected<EnvBlock, base::Error> SetDefault(EnvBlock block, std::string_view entry, std::string_view running);

// Why no update may start in this boot state: a trial is pending, either of the running entry
// (not blessed yet: the other slot is the only proven one, and the update would overwrite it) or
// of the other entry (the slot the update writes, which a power cut in the middle would leave torn
// and on trial). The text names the slot and the tessalctl command that ends the trial.
std::expected<void, base::Error> CheckNoPendingTrial(const EnvBlock& block, const std::optional<std::string>& running);

// The block after ending a pending trial of an entry that is not running: the running entry
// becomes the boot default and the last good entry. Fails when the running entry's own trial is
// pending (blessing ends that) or the running entry is not a slot's.
std::expected<EnvBlock, base::Error> EndTrial(EnvBlock block, std::string_view running);

// What the boot state shows of a GRUB that does not keep trials: a trial at full tries in a block
// written before this boot (`written_before_boot`) means GRUB booted without counting a try,
// either because it cannot save its environment block (booting the last good entry) or because it
// does not read tessald's fragment (booting the entry on trial as a plain default). Nothing when
// the state shows no such thing.
std::optional<std::string> GrubNotCounting(const EnvBlock& block, std::string_view running, bool written_before_boot);

struct Blessing {
  EnvBlock block;                  // what to write; equal to the input when nothing changes
  std::vector<std::string> lines;  // what to log, one line each
};

// What the completed boot of `running` changes: the entry on trial, when it is the one running,
// becomes the last good entry and the trial ends; a failed trial not reported yet is reported once;
// a GRUB that does not count tries (GrubNotCounting) is reported.
Blessing Bless(EnvBlock block, std::string_view running, bool written_before_boot = false);

}  // namespace bootenv
