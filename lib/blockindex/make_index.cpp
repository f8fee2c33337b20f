/*
 * Builds a BlockIndex from an image in a single pass over the file. Every piece read goes to two
 * hashers: one runs on across the whole image, the other is finished at the end of each block. The
 * limits are checked before any data is read, so the result also meets the bounds ParseIndex sets.
 */
#include "blockindex/make_index.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "blockindex/file_bytes.h"

namespace blockindex {
namespace {

// Reads in pieces of several blocks, so small blocks do not cost a system call each.
constexpr std::uint64_t kPieceBytes = 4 * 1024 * 1024;

}  // namespace

std::expected<BlockIndex, base::Error> MakeIndex(const std::string& path, std::uint64_t block_size) {
  // Comes first because BlockCount and the piece size below divide by this value, and because it
  // makes the narrowing to 32 bits lossless.
  if (!ValidBlockSize(block_size)) {
    return base::Fail("block size " + std::to_string(block_size) + " is not a power of two from " +
                      std::to_string(kSmallestBlockSize) + " to " + std::to_string(kLargestBlockSize));
  }
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return base::Fail(base::PathErrorText("open", path, errno));
  auto size = SizeOf(file.get(), path);
  if (!size) return std::unexpected(size.error());
  if (*size == 0) return base::Fail(path + " is empty");
  BlockIndex index;
  index.block_size = static_cast<std::uint32_t>(block_size);
  index.image_size = *size;
  const std::uint64_t count = BlockCount(index.image_size, index.block_size);
  if (count > kMostBlocks) {
    return base::Fail(path + " is too large: " + std::to_string(count) + " blocks of " + std::to_string(block_size) +
                      " bytes, more than the " + std::to_string(kMostBlocks) + " an index may hold (use larger blocks)");
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto whole = digest::Sha256Hasher::Load();
  if (!whole) return std::unexpected(whole.error());
  auto each = digest::Sha256Hasher::Load();
  if (!each) return std::unexpected(each.error());
  // Whole blocks per read: 64 for 64 KiB blocks, and 1 for 16 MiB blocks, where the division gives
  // 0. The upper bound keeps the buffer small for small images; `count` is at least 1 here, as
  // clamp needs, because an empty image was refused.
  const std::uint64_t piece_blocks = std::clamp<std::uint64_t>(kPieceBytes / block_size, 1, count);
  std::vector<std::uint8_t> piece(piece_blocks * block_size);
  index.blocks.reserve(count);
  for (std::uint64_t first = 0; first < count; first += piece_blocks) {
    const std::uint64_t offset = first * block_size;
    // Only the last piece can be short. An image of 5 MiB + 100 bytes in 64 KiB blocks is read as
    // 4194304 and then 1048676 bytes.
    const std::uint64_t length = std::min<std::uint64_t>(piece.size(), index.image_size - offset);
    const std::span<std::uint8_t> bytes(piece.data(), length);
    if (auto read = ReadAt(file.get(), path, offset, bytes); !read) return std::unexpected(read.error());
    whole->Update(bytes);
    for (std::uint64_t at = 0; at < length; at += block_size) {
      // Pieces start on block boundaries, so no block spans two reads. In that second piece 16
      // full blocks are followed by one of 100 bytes, hashed without padding.
      each->Update(bytes.subspan(at, std::min<std::uint64_t>(block_size, length - at)));
      // The same hasher takes the next block, so this relies on Finish leaving it ready for a new
      // message.
      index.blocks.push_back(each->Finish());
    }
  }
  index.image_sha256 = whole->Finish();
  return index;
}

}  // namespace blockindex
