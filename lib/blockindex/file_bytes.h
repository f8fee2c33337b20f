// Reading an image or a slot by position: its size, and whole spans of it at an offset.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/error.h"

namespace blockindex {

// The size in bytes of the open file `fd` (named `path` in errors): a block device's size, else
// the file's. Fails with "stat <path>: <errno text>", "size of <path>: <errno text>", or
// "<path> is neither a regular file nor a block device".
std::expected<std::uint64_t, base::Error> SizeOf(int fd, const std::string& path);

// Fills `bytes` from `fd` at `offset`, retrying interrupted and partial reads. Fails with
// "read <path>: <errno text>", or "read <path>: ends at <byte> before <expected end>".
std::expected<void, base::Error> ReadAt(int fd, const std::string& path, std::uint64_t offset,
                                        std::span<std::uint8_t> bytes);

}  // namespace blockindex
