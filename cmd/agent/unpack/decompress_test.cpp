/*
 * Compresses generated data with each supported format, damages or relabels some of the streams,
 * and checks both the result and the bytes that Decompress leaves in the output file. Unpack is
 * the path the tests share: it puts a stream in a temporary file, decompresses it into another and
 * returns the outcome with the file's content. The cases cover concatenated parts, the memory
 * bounds, the size limit at and below the image's size, and the exact text of failures.
 */
#include "agent/unpack/decompress.h"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "support/compressed.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// Larger than the decompressor's buffers many times over, and compressible and not: random-looking
// lines that repeat.
std::string Image() {
  std::string image;
  std::uint32_t state = 12345;
  for (int line = 0; image.size() < 3'000'000; ++line) {
    // Unsigned arithmetic wraps modulo 2^32, and the start value is fixed, so each run builds the
    // same image.
    state = state * 1103515245 + 12345;
    image += "block " + std::to_string(line % 997) + " " + std::to_string(state) + "\n";
  }
  return image;
}

// The output is kept beside a failed result too, since the tests also check what was written
// before a refusal.
struct Unpacked {
  std::expected<void, base::Error> result;
  std::string output;
};

// Decompresses `stream` from a file into a file, writing no more than `max_bytes`.
Unpacked Unpack(const std::string& stream, std::uint64_t max_bytes = kNoSizeLimit) {
  TempDir dir;
  base::UniqueFd input(::open(WriteFile(dir / "image.compressed", stream).c_str(), O_RDONLY | O_CLOEXEC));
  const std::string out_path = dir / "image";
  base::UniqueFd output(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(input && output);
  base::FdWriter writer(output.get());
  auto result = Decompress(input.get(), writer, max_bytes);
  // The file is read while dir is still in scope, as the return value is built before the locals
  // are destroyed.
  return {std::move(result), ReadFile(out_path)};
}

TEST(Decompress, EachFormatGivesBackTheImageWithItsConcatenatedParts) {
  const std::string image = Image();
  const std::string second = "a second part\n";
  struct Case {
    const char* name;
    std::string (*compress)(const std::string&);
  };
  // The lambda gives ZstdOf, which another test calls with two arguments, the one-argument form
  // that the function pointer needs.
  for (const Case& c : {Case{"zstd", [](const std::string& d) { return ZstdOf(d); }}, Case{"xz", XzOf},
                        Case{"gzip", GzipOf}}) {
    SCOPED_TRACE(c.name);
    const std::string stream = c.compress(image);
    ASSERT_LT(stream.size(), image.size() / 2);
    Unpacked whole = Unpack(stream);
    ASSERT_TRUE(whole.result) << whole.result.error().text;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 3 MB.
    EXPECT_TRUE(whole.output == image);
    // Frames, streams or members one after the other, as parallel compressors write them.
    Unpacked joined = Unpack(stream + c.compress(second));
    ASSERT_TRUE(joined.result) << joined.result.error().text;
    EXPECT_TRUE(joined.output == image + second);
  }
}

// The largest window and dictionary accepted decode; one step beyond is refused before the
// decoder takes the memory.
TEST(Decompress, MemoryStaysBoundedWhateverTheStreamDeclares) {
  const std::string image = Image().substr(0, 100'000);
  struct Case {
    const char* name;
    std::string stream;
    std::string output;  // "" for a refusal
    const char* refusal;
  };
  // A zstd window is a power of two plus eighths of it: 27 gives 128 MiB, and 27 with 1 eighth
  // gives 128 + 16 = 144 MiB. An xz dictionary code is 2 or 3, for even or odd, shifted left by
  // half the code plus 11: 30 gives 2 << 26 = 128 MiB, 31 gives 3 << 26 = 192 MiB and 37 gives 3
  // << 29 = 1.5 GiB.
  const Case cases[] = {
      {"zstd, a 128 MiB window, declared", ZstdDeclaringWindow(27), "", nullptr},
      {"zstd, a 128 MiB window, used", ZstdOf(image, 27), image, nullptr},
      {"zstd, 144 MiB", ZstdDeclaringWindow(27, 1), "", "zstd: the stream's window is larger than the 128 MiB accepted"},
      {"zstd, 1 GiB", ZstdDeclaringWindow(30), "", "zstd: the stream's window is larger than the 128 MiB accepted"},
      {"xz, a 128 MiB dictionary", XzDeclaringDictionary(image, 30), image, nullptr},
      {"xz, 192 MiB", XzDeclaringDictionary(image, 31), "", "xz: the stream's dictionary is larger than the 128 MiB accepted"},
      {"xz, 1.5 GiB", XzDeclaringDictionary(image, 37), "", "xz: the stream's dictionary is larger than the 128 MiB accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacked unpacked = Unpack(c.stream);
    // The refusal decides which kind of case this is, not the output: the stream that only
    // declares a 128 MiB window is accepted and decodes to nothing.
    if (c.refusal == nullptr) {
      ASSERT_TRUE(unpacked.result) << unpacked.result.error().text;
      EXPECT_TRUE(unpacked.output == c.output);
    } else {
      ASSERT_FALSE(unpacked.result);
      EXPECT_EQ(unpacked.result.error().text, c.refusal);
      EXPECT_EQ(unpacked.output, "");
    }
  }
}

// A small file that decompresses to far more than its target holds stops as it crosses the limit,
// having written exactly the limit; an image of exactly the limit passes.
TEST(Decompress, AnImageLargerThanItsTargetIsRefusedAsItCrossesIt) {
  const std::string zeros(20'000'000, '\0');
  // Not a multiple of the 128 KiB buffer, so with full pieces the limit falls inside one and its
  // first part has to be written alone.
  constexpr std::uint64_t kLimit = 1'000'003;
  for (const auto& [name, stream] : {std::pair{"zstd", ZstdOf(zeros)}, std::pair{"xz", XzOf(zeros)},
                                     std::pair{"gzip", GzipOf(zeros)}}) {
    SCOPED_TRACE(name);
    // Confirms the premise: less than 100 kB of input stands for 20 MB of output, 200 times as
    // much.
    ASSERT_LT(stream.size(), 100'000u);
    Unpacked bomb = Unpack(stream, kLimit);
    ASSERT_FALSE(bomb.result);
    EXPECT_EQ(bomb.result.error().text, "the image decompresses to more than 1000003 bytes, the size of its target");
    EXPECT_EQ(bomb.output.size(), kLimit);
    // A limit equal to the size must pass, because Output refuses a piece only when it is larger
    // than the room left.
    Unpacked exact = Unpack(stream, zeros.size());
    ASSERT_TRUE(exact.result) << exact.result.error().text;
    EXPECT_EQ(exact.output.size(), zeros.size());
  }
}

TEST(Decompress, CorruptTruncatedAndForeignStreamsFailWithTheirCause) {
  const std::string image = Image().substr(0, 500'000);
  const std::string xz = XzOf(image);
  const std::string gzip = GzipOf(image);
  const std::string zstd = ZstdOf(image);
  std::string xz_flipped = xz;
  // XOR with a value other than zero is sure to change the byte, and the middle of the stream lies
  // in compressed data, so the format is still recognised by its first bytes.
  xz_flipped[xz.size() / 2] ^= 0x55;
  std::string gzip_flipped = gzip;
  gzip_flipped[gzip.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string stream;
    const char* text;
    bool prefix;  // the text is the start of the failure's
  };
  // The damaged streams keep their magic number, so they reach the decoder and fail there. The
  // cuts follow the formats: an xz footer is 12 bytes, and a gzip trailer is 8, a checksum and a
  // length of 4 each. Literals that contain a zero byte are given their length, since the string
  // would otherwise end at it.
  const Case cases[] = {
      {"zstd, a header of junk", zstd.substr(0, 4) + std::string(64, '\xff'), "zstd: corrupt stream: ", true},
      {"xz, a byte changed", xz_flipped, "xz: corrupt stream: compressed data is corrupt", false},
      {"gzip, a byte changed", gzip_flipped, "gzip: corrupt stream: ", true},
      {"gzip, an unknown method", std::string("\x1f\x8b\x07\x00", 4) + std::string(32, '\0'),
       "gzip: corrupt stream: unknown compression method", false},
      {"zstd, cut in half", zstd.substr(0, zstd.size() / 2), "zstd: truncated stream", false},
      {"zstd, its magic alone", zstd.substr(0, 4), "zstd: truncated stream", false},
      {"xz, cut in half", xz.substr(0, xz.size() / 2), "xz: truncated stream", false},
      {"xz, without its footer", xz.substr(0, xz.size() - 12), "xz: truncated stream", false},
      {"gzip, cut in half", gzip.substr(0, gzip.size() / 2), "gzip: truncated stream", false},
      {"gzip, without its trailer", gzip.substr(0, gzip.size() - 8), "gzip: truncated stream", false},
      {"bzip2", "BZh91AY&SY" + std::string(40, 'x'),
       "bzip2-compressed images are not supported (only zstd, xz and gzip are)", false},
      {"lz4", std::string("\x04\x22\x4d\x18", 4) + std::string(40, 'x'),
       "lz4-compressed images are not supported (only zstd, xz and gzip are)", false},
      {"lzip", "LZIP" + std::string(40, 'x'), "lzip-compressed images are not supported (only zstd, xz and gzip are)",
       false},
      {"a raw image", image, "not a zstd, xz or gzip stream", false},
      {"nothing", "", "not a zstd, xz or gzip stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacked unpacked = Unpack(c.stream);
    ASSERT_FALSE(unpacked.result);
    // Only the start is compared where the rest is the library's own wording.
    if (c.prefix) {
      EXPECT_EQ(unpacked.result.error().text.substr(0, std::string(c.text).size()), c.text);
    } else {
      EXPECT_EQ(unpacked.result.error().text, c.text);
    }
  }
}

}  // namespace
}  // namespace agent
