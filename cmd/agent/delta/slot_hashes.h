// The daemon's own reading of a slot (the running one or the idle one), block by block in the
// block size of a new image's index, to find which blocks of that image the disk already holds.
// Only the daemon reads slots, as root; nothing here comes from the network but the index.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "blockindex/format.h"
#include "digest/sha256.h"

namespace delta {

struct HashKey {
  std::size_t operator()(const digest::Sha256& hash) const {
    std::size_t key;
    std::memcpy(&key, hash.data(), sizeof(key));
    return key;
  }
};
using HashSet = std::unordered_set<digest::Sha256, HashKey>;

// What a slot holds, as far as an image's blocks go.
struct SlotHashes {
  std::uint64_t slot_size = 0;
  std::uint32_t block_size = 0;
  // One entry per whole block of the slot: the hash of block i (bytes [i * block size,
  // (i + 1) * block size)) when the image has a block of that hash, else nothing.
  std::vector<std::optional<digest::Sha256>> blocks;
  // When the image's last block is short: the hash of the slot's bytes at that block's offset and
  // of its length, if the slot reaches that far. The only place such a block is looked for.
  std::optional<digest::Sha256> tail;
};

// Every distinct hash of the index's whole blocks.
HashSet WholeBlockHashes(const blockindex::BlockIndex& index);

// Reads the slot at `path` (a block device or a regular file) from its start in the index's block
// size and hashes each whole block; a slot's last partial block can match no block of the image
// and is not read. Keeps the hashes that are in `wanted`; with `stop_once_all_found`, stops
// reading as soon as each of them has been seen once (the rest of the slot stays unknown, so is
// never a source). Fails with "open <path>: <errno text>", a size or read error, or
// "load libnettle.so.8: <why>".
std::expected<SlotHashes, base::Error> HashSlot(const std::string& path, const blockindex::BlockIndex& index,
                                                const HashSet& wanted, bool stop_once_all_found);

}  // namespace delta
