// Decompressing an image as it streams through: zstd (libzstd), xz (liblzma) and gzip (zlib),
// each with its concatenated frames, streams or members. What tessald-unpack runs once confined.
//
// Memory stays bounded whatever the stream declares: a zstd window above kMaxZstdWindowLog and an
// xz stream whose decoder would need more than kMaxXzMemory (its dictionary above 128 MiB) are
// refused before anything is allocated for them; gzip's window is 32 KiB by its format. Beyond the
// decoder's state this holds one input and one output buffer of 128 KiB each.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>

#include "base/error.h"
#include "base/io.h"

namespace agent {

// 128 MiB, the largest window zstd makes without --long beyond its default and what its own tool
// decompresses without being told more.
inline constexpr int kMaxZstdWindowLog = 27;
// The largest xz dictionary accepted, 128 MiB (xz -9 uses 64 MiB), and the decoder's memory
// limit: that dictionary and 1 MiB for the rest of its state.
inline constexpr std::uint64_t kMaxXzDictionary = std::uint64_t{1} << 27;
inline constexpr std::uint64_t kMaxXzMemory = kMaxXzDictionary + (std::uint64_t{1} << 20);

// No limit on the decompressed size.
inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// Reads a compressed stream from `input` to its end and writes it decompressed with `output`; the
// format is told by the first bytes (format.h). Writes no more than `max_bytes` in all. Fails with:
//   "not a zstd, xz or gzip stream" (or the unsupported format's own text, format.h),
//   "zstd: the stream's window is larger than the 128 MiB accepted",
//   "xz: the stream's dictionary is larger than the 128 MiB accepted",
//   "the image decompresses to more than <max_bytes> bytes, the size of its target"
//     (as the stream crosses it: the bytes up to the limit are written, none beyond),
//   "<format>: corrupt stream: <the library's reason>", "<format>: truncated stream",
//   "read the compressed image: <errno text>", "write the image: <errno text>".
std::expected<void, base::Error> Decompress(int input, base::FdWriter& output, std::uint64_t max_bytes);

}  // namespace agent
