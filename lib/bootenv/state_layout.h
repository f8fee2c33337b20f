// How tessald lays out the environment block so that a power cut in the middle of its write
// leaves the old boot state or the new one. A disk writes a 512-byte sector whole (4096 bytes on
// a 4Kn disk, which is eight of those together), not a 1024-byte block: a torn write leaves some
// sectors new and the rest old. So the boot state — saved_entry and every tessald_ variable —
// sits first, all of it always written (empty when unset), followed by a comment line that pads
// it to a fixed end well inside the first sector. The variables after it then never move when
// the state changes, and a write that changes only the state changes only the first sector.
// GRUB's own save_env changes these values in place and shifts what follows by a few bytes,
// which also stays clear of the state.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bootenv/env_block.h"

namespace bootenv {

// The boot state's variables, in the order they are laid out.
inline constexpr std::array<std::string_view, 6> kStateNames = {
    "saved_entry", "tessald_trial", "tessald_tries", "tessald_good", "tessald_failed", "tessald_failed_logged"};

// Where the boot state and its padding end: room for long entry names, and for GRUB to grow the
// state in place, inside the first 512 bytes.
inline constexpr size_t kStateEnd = 400;

// The sector size whose torn writes are checked; a larger sector is a run of these written whole.
inline constexpr size_t kSectorSize = 512;

// The block's bytes with the boot state first and padded to kStateEnd, then the other variables
// in their order. Fails when the state does not fit before kStateEnd or the whole does not fit.
std::expected<std::string, base::Error> FormatStateFirst(const EnvBlock& block);

// Whether every mix of the sectors of `before` and `after` (same size) reads as the boot state of
// one or the other: true when they differ in one sector at most, or when each mix was parsed and
// found so.
bool SurvivesTornWrite(std::string_view before, std::string_view after);

}  // namespace bootenv
