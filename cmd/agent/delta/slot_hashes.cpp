/*
 * Finds which blocks of an image a slot already holds. One function collects the hashes worth
 * looking for, and the other takes that set, hashes the image's short last block at its own offset
 * and then scans the slot's whole blocks from the start. Both reads go through the same buffer,
 * one after the other. An entry stays empty when its block was not wanted or not reached.
 */
#include "agent/delta/slot_hashes.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/text.h"
#include "base/unique_fd.h"
#include "blockindex/file_bytes.h"

namespace delta {
namespace {

// Reads in pieces of several blocks, so small blocks do not cost a system call each.
constexpr std::uint64_t kPieceBytes = 4 * 1024 * 1024;

}  // namespace

HashSet WholeBlockHashes(const blockindex::BlockIndex& index) {
  HashSet hashes;
  for (std::uint64_t i = 0; i < index.blocks.size(); ++i) {
    if (index.BlockLength(i) == index.block_size) hashes.insert(index.blocks[i]);
  }
  return hashes;
}

std::expected<SlotHashes, base::Error> HashSlot(const std::string& path, const blockindex::BlockIndex& index,
                                                const HashSet& wanted, bool stop_once_all_found) {
  base::UniqueFd slot(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!slot) return base::Fail(base::PathErrorText("open", path, errno));
  auto size = blockindex::SizeOf(slot.get(), path);
  if (!size) return std::unexpected(size.error());
  auto hasher = digest::Sha256Hasher::Load();
  if (!hasher) return std::unexpected(hasher.error());

  const std::uint64_t block_size = index.block_size;
  SlotHashes hashes;
  hashes.slot_size = *size;
  hashes.block_size = index.block_size;
  // Integer division leaves a partial last block without an entry.
  hashes.blocks.resize(*size / block_size);

  const std::uint64_t tail_length = index.image_size % block_size;
  const std::uint64_t tail_offset = index.image_size - tail_length;
  // No larger than the slot, which may be smaller than a piece in tests.
  std::vector<std::uint8_t> piece(std::max(std::min(kPieceBytes, *size), block_size) / block_size * block_size);
  // This comes before both early returns below, so the tail is known even when the scan stops at
  // once. With 4096-byte blocks and an image of 12388 bytes, the tail is 100 bytes at offset
  // 12288; a slot of 12387 bytes ends one byte short and leaves it empty.
  if (tail_length != 0 && tail_offset + tail_length <= *size) {
    const std::span<std::uint8_t> bytes(piece.data(), tail_length);
    if (auto read = blockindex::ReadAt(slot.get(), path, tail_offset, bytes); !read) return std::unexpected(read.error());
    hasher->Update(bytes);
    hashes.tail = hasher->Finish();
  }

  HashSet missing = stop_once_all_found ? wanted : HashSet{};
  if (stop_once_all_found && missing.empty()) return hashes;
  ::posix_fadvise(slot.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The buffer was rounded to whole blocks and holds at least one, so the loop below moves forward
  // on every pass.
  const std::uint64_t piece_blocks = piece.size() / block_size;
  const std::uint64_t count = hashes.blocks.size();
  for (std::uint64_t first = 0; first < count; first += piece_blocks) {
    const std::uint64_t blocks = std::min(piece_blocks, count - first);
    const std::span<std::uint8_t> bytes(piece.data(), blocks * block_size);
    if (auto read = blockindex::ReadAt(slot.get(), path, first * block_size, bytes); !read) {
      return std::unexpected(read.error());
    }
    for (std::uint64_t i = 0; i < blocks; ++i) {
      hasher->Update(bytes.subspan(i * block_size, block_size));
      const digest::Sha256 hash = hasher->Finish();
      if (!wanted.contains(hash)) continue;
      hashes.blocks[first + i] = hash;
      // Erasing a hash that was already seen returns 0, so a repeated block is still kept but
      // cannot end the scan.
      if (stop_once_all_found && missing.erase(hash) != 0 && missing.empty()) return hashes;
    }
  }
  return hashes;
}

}  // namespace delta
