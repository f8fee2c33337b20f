// Which compression an image is served in, told by its first bytes (never by its name): a raw
// file system never starts with any of these magic numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/error.h"

namespace agent {

enum class Compression { kNone, kZstd, kXz, kGzip };

// The most bytes any magic number recognised here takes: a caller reads this many (or the whole
// image, when it is shorter) before asking.
inline constexpr size_t kMagicBytes = 6;

// The compression `first` (the image's first kMagicBytes bytes, or all of a shorter image) starts
// with; kNone for anything that is no compressed stream. A compression tessald does not decompress
// fails with a text naming it: "bzip2-compressed images are not supported (only zstd, xz and gzip
// are)", the same for lz4 and lzip.
std::expected<Compression, base::Error> RecogniseCompression(std::span<const std::uint8_t> first);

// "zstd", "xz", "gzip", or "none".
const char* CompressionName(Compression compression);

}  // namespace agent
