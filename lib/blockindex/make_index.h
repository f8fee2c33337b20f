// Making the block index of an image, as the publisher's command does.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"
#include "blockindex/format.h"

namespace blockindex {

// The index of the image at `path` (a regular file or a block device), read once from start to
// end in blocks of `block_size`. Fails with "block size <n> is not a power of two from 4096 to
// 16777216", "open <path>: <errno text>", "<path> is empty", "<path> is too large: ...", a read
// error, or "load libnettle.so.8: <why>".
std::expected<BlockIndex, base::Error> MakeIndex(const std::string& path, std::uint64_t block_size);

}  // namespace blockindex
