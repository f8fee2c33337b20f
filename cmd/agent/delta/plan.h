// The plan that rebuilds a new image on the idle slot from what the machine's disk already holds:
// for each block of the image, whether it is in place already, copied from the running slot,
// copied from elsewhere on the idle slot, or fetched from the network. A pure function of the
// image's index and the hashes the daemon read from both slots.
//
// Order matters because the idle slot is both a source and the target: the plan's copies run in
// the order given, and no copy reads an idle-slot block after an earlier step has overwritten it.
// Copies around a cycle (two blocks that trade places, say) cannot all be satisfied from the slot
// itself; one block of each such cycle is fetched instead.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "agent/delta/slot_hashes.h"
#include "base/error.h"
#include "blockindex/format.h"

namespace delta {

enum class Slot { kRunning, kIdle };

// `length` bytes from offset `from` of `slot` to offset `to` of the idle slot.
struct Copy {
  Slot slot = Slot::kRunning;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Copy&, const Copy&) = default;
};

// Bytes [offset, offset + length) of the image, fetched and written at the same offset.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Three steps, each in the order given: `copies`, then `fetches`, then `repeats` (copies on the
// idle slot from blocks the fetches wrote, for a block the image holds more than once).
struct Plan {
  std::vector<Copy> copies;
  std::vector<ByteRange> fetches;  // ascending; adjacent fetched blocks are one range
  std::vector<Copy> repeats;
  std::uint64_t in_place_bytes = 0;  // already on the idle slot where the image has them
  std::uint64_t copied_bytes = 0;    // copies and repeats
  std::uint64_t fetched_bytes = 0;
};

// The plan for writing `index`'s image onto the idle slot. `running` and `idle` must have been
// read in the index's block size. Fails with "the image (<n> bytes) is larger than the idle slot
// (<m> bytes)".
std::expected<Plan, base::Error> MakePlan(const blockindex::BlockIndex& index, const SlotHashes& running,
                                          const SlotHashes& idle);

}  // namespace delta
