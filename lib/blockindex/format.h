// The block index published beside an image: its size, its block size and the SHA-256 of each
// block, so a machine can tell which blocks of a new image its disk already holds.
//
// Layout (all integers little-endian), version 1:
//   offset  0   8 bytes  magic "TSLDBLKS"
//   offset  8   u32      format version (1)
//   offset 12   u32      block size in bytes: a power of two from 4 KiB to 16 MiB
//   offset 16   u64      image size in bytes, at least 1
//   offset 24   32 bytes SHA-256 of the whole image
//   offset 56   32 bytes per block: SHA-256 of block i, bytes [i * block size, (i + 1) * block
//                        size) of the image; the last block may be short and is hashed over its
//                        own bytes only
// The file holds exactly ceil(image size / block size) block hashes and nothing after them.
//
// An index reaches the daemon from the network and is only a hint: a wrong one costs bytes or
// fails the update's final check, never more. Parsing it is strict and bounded all the same.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "digest/sha256.h"

namespace blockindex {

inline constexpr char kMagic[8] = {'T', 'S', 'L', 'D', 'B', 'L', 'K', 'S'};
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderBytes = 56;
inline constexpr std::uint32_t kSmallestBlockSize = 4 * 1024;
inline constexpr std::uint32_t kLargestBlockSize = 16 * 1024 * 1024;
inline constexpr std::uint32_t kDefaultBlockSize = 64 * 1024;
// Bounds what a daemon holds in memory for one index (32 MiB of hashes): 64 GiB of image at the
// default block size.
inline constexpr std::uint64_t kMostBlocks = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kLargestIndexBytes = kHeaderBytes + kMostBlocks * sizeof(digest::Sha256);

struct BlockIndex {
  std::uint32_t block_size = kDefaultBlockSize;
  std::uint64_t image_size = 0;
  digest::Sha256 image_sha256{};
  std::vector<digest::Sha256> blocks;

  // Length of block `i` of the image: the block size, or less for the last block.
  std::uint64_t BlockLength(std::uint64_t i) const;
};

// Whether `block_size` is one the format allows.
bool ValidBlockSize(std::uint64_t block_size);

// Number of blocks an image of `image_size` bytes has at `block_size` (the last one may be short).
std::uint64_t BlockCount(std::uint64_t image_size, std::uint32_t block_size);

// The index in the layout above. The index must be consistent (as ParseIndex returns it).
std::string SerializeIndex(const BlockIndex& index);

// Reads an index, checking every field against the layout and the bounds above. Fails with
// "block index: <what is wrong>".
std::expected<BlockIndex, base::Error> ParseIndex(std::span<const std::uint8_t> bytes);

}  // namespace blockindex
