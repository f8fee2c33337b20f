// Compressed images for tests, made with the libraries the decompressor uses (libzstd, liblzma,
// zlib), and hand-made streams that carry one property a decompressor must refuse.
#pragma once

#include <cstdint>
#include <string>

// `data` as one zstd frame; with `window_log`, compressed with that window and without its size
// in the header, so that the window stays as large as asked.
std::string ZstdOf(const std::string& data, int window_log = 0);

// `data` as one xz stream (CRC64 check, preset 1).
std::string XzOf(const std::string& data);

// `data` as one gzip member.
std::string GzipOf(const std::string& data);

// A complete zstd frame holding nothing that declares a window of 2^`log` plus `eighths` eighths
// of that: what the header asks the decoder to hold in memory.
std::string ZstdDeclaringWindow(int log, int eighths = 0);

// XzOf(data) with its LZMA2 dictionary size set to `dictionary_code` (the format's one-byte
// size: 2 or 3 times a power of two, 30 is 128 MiB, 31 is 192 MiB), the block header's check
// made right again.
std::string XzDeclaringDictionary(const std::string& data, std::uint8_t dictionary_code);
