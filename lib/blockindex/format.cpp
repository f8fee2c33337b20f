/*
 * Turns a BlockIndex into its byte layout and back. SerializeIndex appends the fields in layout
 * order without checking them, while ParseIndex checks each size or count before anything relies
 * on it and allocates the hash list last. ValidBlockSize and BlockCount are also called when an
 * index is made, so maker and parser apply the same rules.
 */
#include "blockindex/format.h"

#include <algorithm>
#include <cstring>

namespace blockindex {
namespace {

template <typename Integer>
void PutLittleEndian(std::string& out, Integer value) {
  // Shifting the value rather than copying its memory gives the same bytes on any host: 4096 as a
  // u32 becomes 00 10 00 00.
  for (std::size_t i = 0; i < sizeof(Integer); ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The span must hold at least sizeof(Integer) bytes; any after those are ignored, so callers pass
// the rest of the buffer.
template <typename Integer>
Integer GetLittleEndian(std::span<const std::uint8_t> bytes) {
  Integer value = 0;
  // The cast comes before the shift because a byte would otherwise be promoted to int, too narrow
  // for the shifts of up to 56 bits a u64 needs.
  for (std::size_t i = 0; i < sizeof(Integer); ++i) value |= static_cast<Integer>(bytes[i]) << (8 * i);
  return value;
}

std::unexpected<base::Error> Refuse(const std::string& what) { return base::Fail("block index: " + what); }

}  // namespace

// `i` must be below the block count, or the unsigned subtraction wraps. For 10240 bytes in blocks
// of 4096, block 2 gives min(4096, 2048) = 2048.
std::uint64_t BlockIndex::BlockLength(std::uint64_t i) const {
  return std::min<std::uint64_t>(block_size, image_size - i * block_size);
}

bool ValidBlockSize(std::uint64_t block_size) {
  // A power of two shares no bit with the number below it, whereas 8194 & 8193 leaves 8192. Zero
  // would pass that test too, but the lower bound stops it.
  return block_size >= kSmallestBlockSize && block_size <= kLargestBlockSize && (block_size & (block_size - 1)) == 0;
}

// `block_size` must not be 0, so callers validate it first. 10240 / 4096 is 2 with a remainder,
// hence 3 blocks.
std::uint64_t BlockCount(std::uint64_t image_size, std::uint32_t block_size) {
  // Written so that it cannot overflow, whatever the size.
  return image_size / block_size + (image_size % block_size != 0 ? 1 : 0);
}

std::string SerializeIndex(const BlockIndex& index) {
  // The length is passed because kMagic has no terminating NUL.
  std::string out(kMagic, sizeof(kMagic));
  PutLittleEndian(out, kFormatVersion);
  PutLittleEndian(out, index.block_size);
  PutLittleEndian(out, index.image_size);
  out.append(reinterpret_cast<const char*>(index.image_sha256.data()), index.image_sha256.size());
  for (const digest::Sha256& block : index.blocks) out.append(reinterpret_cast<const char*>(block.data()), block.size());
  return out;
}

std::expected<BlockIndex, base::Error> ParseIndex(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kLargestIndexBytes) {
    return Refuse(std::to_string(bytes.size()) + " bytes, more than the " + std::to_string(kLargestIndexBytes) +
                  " allowed");
  }
  // From here on the fixed offsets up to byte 55 can be read without further checks, and
  // subtracting kHeaderBytes cannot wrap.
  if (bytes.size() < kHeaderBytes) return Refuse("only " + std::to_string(bytes.size()) + " bytes, shorter than its header");
  if (std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return Refuse("not a block index (wrong magic)");
  const auto version = GetLittleEndian<std::uint32_t>(bytes.subspan(8));
  if (version != kFormatVersion) return Refuse("format version " + std::to_string(version) + " is not supported");
  BlockIndex index;
  index.block_size = GetLittleEndian<std::uint32_t>(bytes.subspan(12));
  if (!ValidBlockSize(index.block_size)) {
    return Refuse("block size " + std::to_string(index.block_size) + " is not a power of two from " +
                  std::to_string(kSmallestBlockSize) + " to " + std::to_string(kLargestBlockSize));
  }
  index.image_size = GetLittleEndian<std::uint64_t>(bytes.subspan(16));
  // Without this a bare header would parse as an index of no blocks, and code that looks up the
  // last block would go wrong.
  if (index.image_size == 0) return Refuse("image size 0");
  const std::uint64_t count = BlockCount(index.image_size, index.block_size);
  if (count > kMostBlocks) {
    return Refuse("image of " + std::to_string(index.image_size) + " bytes has " + std::to_string(count) +
                  " blocks, more than the " + std::to_string(kMostBlocks) + " allowed");
  }
  // count is at most kMostBlocks here, so neither product can overflow.
  const std::uint64_t hash_bytes = bytes.size() - kHeaderBytes;
  if (hash_bytes != count * sizeof(digest::Sha256)) {
    return Refuse("holds " + std::to_string(hash_bytes) + " bytes of block hashes, " +
                  std::to_string(count * sizeof(digest::Sha256)) + " expected for " + std::to_string(count) +
                  " blocks");
  }
  std::copy_n(bytes.begin() + 24, index.image_sha256.size(), index.image_sha256.begin());
  // Sized only once the count has matched the bytes received, so a forged image size cannot cause
  // a large allocation and the copies below stay inside the input.
  index.blocks.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::copy_n(bytes.begin() + kHeaderBytes + i * sizeof(digest::Sha256), sizeof(digest::Sha256), index.blocks[i].begin());
  }
  return index;
}

}  // namespace blockindex
