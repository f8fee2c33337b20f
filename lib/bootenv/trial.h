// Trial boots, as tessald's side of them: the variables that GRUB's fallback fragment
// (packaging/grub/fallback.cfg) and tessald share in the environment block, and the two changes
// tessald makes to them — arming a trial when the boot default switches to the other slot, and
// blessing the running entry once its boot completed. Pure: callers read and write the block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootenv/env_block.h"

namespace bootenv {

inline constexpr const char* kSavedEntry = "saved_entry";
inline constexpr const char* kTrial = "tessald_trial";           // entry on trial; empty: none
inline constexpr const char* kTries = "tessald_tries";           // boots it has left: 3 2 1 0
inline constexpr const char* kGood = "tessald_good";             // last good entry
inline constexpr const char* kFailed = "tessald_failed";         // entry whose trial failed
inline constexpr const char* kFailedLogged = "tessald_failed_logged";  // "yes" once reported
inline constexpr const char* kFullTries = "3";

// The block after making `entry` the boot default while `running` is the running entry
// (nullopt when unknown). Switching away from the running entry puts `entry` on trial with full
// tries and records `running` as last good. Switching to the running entry arms nothing, nor
// does any switch while the running entry is unknown (a trial needs a good entry to come back
// to); both end a pending trial of another entry, which GRUB would boot instead.
EnvBlock SetDefault(EnvBlock block, std::string_view entry, const std::optional<std::string>& running);

struct Blessing {
  EnvBlock block;                  // what to write; equal to the input when nothing changes
  std::vector<std::string> lines;  // what to log, one line each
};

// What the completed boot of `running` changes: the entry on trial, when it is the one running,
// becomes the last good entry and the trial ends; a failed trial not reported yet is reported once.
Blessing Bless(EnvBlock block, std::string_view running);

}  // namespace bootenv
