#include "agent/unpack/format.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace agent {
namespace {

using namespace std::string_view_literals;

struct Magic {
  std::string_view bytes;
  const char* name;
};

bool StartsWith(std::span<const std::uint8_t> first, std::string_view magic) {
  return first.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), first.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Formats of compressed files an image might be served in that are not decompressed here: written
// as they come, they would land on a slot as a plainly wrong image.
constexpr Magic kUnsupported[] = {
    {"BZh"sv, "bzip2"},
    {"\x04\x22\x4D\x18"sv, "lz4"},
    {"LZIP"sv, "lzip"},
};

}  // namespace

std::expected<Compression, base::Error> RecogniseCompression(std::span<const std::uint8_t> first) {
  if (StartsWith(first, "\x28\xB5\x2F\xFD"sv)) return Compression::kZstd;
  if (StartsWith(first, "\xFD" "7zXZ\x00"sv)) return Compression::kXz;
  if (StartsWith(first, "\x1F\x8B"sv)) return Compression::kGzip;
  for (const Magic& magic : kUnsupported) {
    if (StartsWith(first, magic.bytes)) {
      return base::Fail(std::string(magic.name) + "-compressed images are not supported (only zstd, xz and gzip are)");
    }
  }
  return Compression::kNone;
}

const char* CompressionName(Compression compression) {
  switch (compression) {
    case Compression::kZstd: return "zstd";
    case Compression::kXz: return "xz";
    case Compression::kGzip: return "gzip";
    case Compression::kNone: break;
  }
  return "none";
}

}  // namespace agent
