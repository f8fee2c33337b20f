// tessald-index [--block-size BYTES] IMAGE [INDEX]: writes the block index of a raw image (see
// lib/blockindex/format.h), to be published as <image URL>.blocks beside the image. INDEX
// defaults to IMAGE.blocks; it is written under a temporary name in its directory and renamed
// into place, so a web server never serves half an index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "blockindex/format.h"
#include "blockindex/make_index.h"

namespace {

constexpr const char* kUsage =
    "usage: tessald-index [--block-size BYTES] IMAGE [INDEX]\n"
    "Writes the block index of the raw image IMAGE to INDEX (default IMAGE.blocks); publish it as\n"
    "<image URL>.blocks. BYTES is a power of two from 4K to 16M (a K or M suffix counts 1024s);\n"
    "the default is 64K.\n";

struct Options {
  std::uint64_t block_size = blockindex::kDefaultBlockSize;
  std::string image;
  std::string index;
};

// "65536", "64K" or "1M".
std::optional<std::uint64_t> ParseSize(std::string_view text) {
  // Scale stays 1 when there is no suffix, so it also tells whether a character must be dropped
  // before the digits are read: "64K" becomes "64" times 1024, 65536.
  std::uint64_t scale = 1;
  if (text.ends_with('K')) scale = 1024;
  if (text.ends_with('M')) scale = 1024 * 1024;
  if (scale != 1) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so "64KB" and "K" are refused. Capping the number at 2^30
  // before scaling keeps the product at or below 2^50, which cannot overflow 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > (1u << 30)) return std::nullopt;
  return value * scale;
}

// The option is recognised only ahead of IMAGE; nullopt makes main print the usage and exit with
// 2.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  int at = 1;
  if (at < argc && std::string_view(argv[at]) == "--block-size") {
    if (at + 1 >= argc) return std::nullopt;
    const auto size = ParseSize(argv[at + 1]);
    if (!size) return std::nullopt;
    options.block_size = *size;
    at += 2;
  }
  // The count is tested first, so argv[at] is a real argument when its first character is read. A
  // leading dash is refused as an unknown option; an image with such a name can be given as
  // ./-name.
  if (argc - at < 1 || argc - at > 2 || argv[at][0] == '\0' || argv[at][0] == '-') return std::nullopt;
  options.image = argv[at];
  options.index = argc - at == 2 ? argv[at + 1] : options.image + ".blocks";
  if (options.index.empty()) return std::nullopt;
  return options;
}

// Writes `bytes` to `path` through a temporary file beside it, flushed before the rename.
std::expected<void, base::Error> WriteWhole(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".XXXXXX";
  // mkstemp replaces the X's in the string itself, so from here on `temporary` names the file that
  // was created.
  base::UniqueFd file(::mkstemp(temporary.data()));
  if (!file) return base::Fail(base::PathErrorText("create", temporary, errno));
  // The error number is passed by value, taken before unlink can overwrite errno. Every failure up
  // to the rename goes through here, so no partial file is left behind.
  const auto fail = [&](const char* operation, int error) {
    ::unlink(temporary.c_str());
    return base::Fail(base::PathErrorText(operation, temporary, error));
  };
  // mkstemp creates the file readable by its owner only; a web server running as another user
  // needs the wider mode.
  if (::fchmod(file.get(), 0644) != 0) return fail("chmod", errno);
  if (auto written = base::WriteAll(file.get(), bytes); !written) return fail("write", written.error());
  // Syncing before the rename keeps a crash from leaving the final name on a file whose data never
  // reached the disk.
  if (::fsync(file.get()) != 0) return fail("sync", errno);
  // Closed by hand because a close can still report a write error; release gives up ownership
  // first, so the descriptor is not closed a second time.
  if (::close(file.release()) != 0) return fail("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const auto options = ParseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto index = blockindex::MakeIndex(options->image, options->block_size);
  if (!index) {
    std::fprintf(stderr, "tessald-index: %s\n", index.error().text.c_str());
    return 1;
  }
  if (auto written = WriteWhole(options->index, blockindex::SerializeIndex(*index)); !written) {
    std::fprintf(stderr, "tessald-index: %s\n", written.error().text.c_str());
    return 1;
  }
  std::printf("%s: %zu blocks of %u bytes, image of %llu bytes\n", options->index.c_str(), index->blocks.size(),
              index->block_size, static_cast<unsigned long long>(index->image_size));
  return 0;
}
