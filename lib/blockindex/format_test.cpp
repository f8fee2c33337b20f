/*
 * Tests the index format in both directions. A small sample is serialized and compared with the
 * documented bytes, then parsed back. Damaged copies of that same good index must each be refused
 * with an exact message, and a last test varies the image size around block boundaries. The
 * helpers patch fields in place, so a test can spoil one field and leave the rest sound.
 */
#include "blockindex/format.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace blockindex {
namespace {

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

digest::Sha256 Filled(std::uint8_t value) {
  digest::Sha256 hash;
  hash.fill(value);
  return hash;
}

// An index of 2.5 blocks of 4 KiB.
BlockIndex Sample() {
  BlockIndex index;
  index.block_size = 4096;
  index.image_size = 4096 * 2 + 2048;
  index.image_sha256 = Filled(9);
  // Each hash has its own fill value, so one that is swapped or shifted shows up in a comparison.
  index.blocks = {Filled(1), Filled(2), Filled(3)};
  return index;
}

// Overwrites four bytes in place, lowest first; the length and the block hashes stay as they were.
void PutU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void PutU64(std::string& bytes, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(BlockIndexFormat, ReadsWhatItWrites) {
  const std::string bytes = SerializeIndex(Sample());
  ASSERT_EQ(bytes.size(), kHeaderBytes + 3 * 32);
  // The layout documented in the header, byte for byte.
  EXPECT_EQ(bytes.substr(0, 8), "TSLDBLKS");
  // Version 1, then block size 4096 = 0x1000, both lowest byte first. The explicit length keeps
  // the NUL bytes.
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x01\x00\x00\x00\x00\x10\x00\x00", 8));
  // The image size 10240 is 0x2800, so 28 stands in the second byte.
  EXPECT_EQ(bytes.substr(16, 8), std::string("\x00\x28\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(24, 32), std::string(32, '\x09'));
  // The third hash starts 64 bytes after the header and runs to the end, so this also shows that
  // nothing follows it.
  EXPECT_EQ(bytes.substr(kHeaderBytes + 64), std::string(32, '\x03'));
  auto index = ParseIndex(Bytes(bytes));
  ASSERT_TRUE(index) << index.error().text;
  EXPECT_EQ(index->block_size, 4096u);
  EXPECT_EQ(index->image_size, 10240u);
  EXPECT_EQ(index->image_sha256, Filled(9));
  EXPECT_EQ(index->blocks, Sample().blocks);
  EXPECT_EQ(index->BlockLength(0), 4096u);
  EXPECT_EQ(index->BlockLength(2), 2048u);
}

// The full error text is compared, which proves that the intended check refused the input and not
// an earlier one. That makes the order of checks in ParseIndex part of what is tested.
TEST(BlockIndexFormat, RefusesEveryMalformedIndex) {
  const std::string good = SerializeIndex(Sample());
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The oversized input has no valid magic either, yet the size error is expected: the length is
  // checked before any content.
  std::vector<Case> cases = {
      {"empty", "", "block index: only 0 bytes, shorter than its header"},
      {"cut in the header", good.substr(0, 55), "block index: only 55 bytes, shorter than its header"},
      {"another file", "<html>" + good.substr(6), "block index: not a block index (wrong magic)"},
      {"a hash missing", good.substr(0, good.size() - 32),
       "block index: holds 64 bytes of block hashes, 96 expected for 3 blocks"},
      {"a hash cut short", good.substr(0, good.size() - 1),
       "block index: holds 95 bytes of block hashes, 96 expected for 3 blocks"},
      {"a hash too many", good + std::string(32, '\x04'),
       "block index: holds 128 bytes of block hashes, 96 expected for 3 blocks"},
      {"too large to hold", std::string(kLargestIndexBytes + 1, 'x'),
       "block index: " + std::to_string(kLargestIndexBytes + 1) + " bytes, more than the " +
           std::to_string(kLargestIndexBytes) + " allowed"},
  };
  // Each change is made to a fresh copy of the good index, so cases do not build on one another.
  const auto altered = [&](const char* name, auto change, std::string error) {
    std::string bytes = good;
    change(bytes);
    cases.push_back({name, bytes, std::move(error)});
  };
  altered("a later version", [](std::string& b) { PutU32(b, 8, 2); }, "block index: format version 2 is not supported");
  const std::string block_size_error = " is not a power of two from 4096 to 16777216";
  altered("block size 0", [](std::string& b) { PutU32(b, 12, 0); }, "block index: block size 0" + block_size_error);
  altered("block size below 4 KiB", [](std::string& b) { PutU32(b, 12, 2048); }, "block index: block size 2048" + block_size_error);
  // 8194 lies within the allowed range, so only the power-of-two test can refuse it.
  altered("block size not a power of two", [](std::string& b) { PutU32(b, 12, 4097 * 2); },
          "block index: block size 8194" + block_size_error);
  altered("block size above 16 MiB", [](std::string& b) { PutU32(b, 12, 32 << 20); },
          "block index: block size 33554432" + block_size_error);
  altered("image size 0", [](std::string& b) { PutU64(b, 16, 0); }, "block index: image size 0");
  // Sizes whose block count no sound index could list, up to one that overflows a naive
  // rounding up.
  altered("image size too large", [](std::string& b) { PutU64(b, 16, (kMostBlocks * 4096) + 1); },
          "block index: image of " + std::to_string(kMostBlocks * 4096 + 1) + " bytes has " +
              std::to_string(kMostBlocks + 1) + " blocks, more than the " + std::to_string(kMostBlocks) + " allowed");
  // 2^64 - 1 bytes in blocks of 4096 make 2^52 blocks. Adding 4095 before dividing would wrap to
  // 4094 and give 0 blocks, which would slip under the limit.
  altered("image size at the top", [](std::string& b) { PutU64(b, 16, ~std::uint64_t{0}); },
          "block index: image of 18446744073709551615 bytes has 4503599627370496 blocks, more than the " +
              std::to_string(kMostBlocks) + " allowed");
  // The block count follows the size: one block fewer or more than the hashes listed.
  altered("image size one block smaller", [](std::string& b) { PutU64(b, 16, 8192); },
          "block index: holds 96 bytes of block hashes, 64 expected for 2 blocks");
  // 12289 is one byte more than three whole blocks, so a fourth hash is due. Sizes from 8193 to
  // 12288 all need three hashes and would still parse with this sample.
  altered("image size one byte larger", [](std::string& b) { PutU64(b, 16, 12289); },
          "block index: holds 96 bytes of block hashes, 128 expected for 4 blocks");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = ParseIndex(Bytes(c.bytes));
    // Must stop the test on failure, as error() may not be called on a result that holds a value.
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().text, c.error);
  }
}

// The size decides the count: a whole last block and a one-byte last block both parse.
TEST(BlockIndexFormat, CountsTheLastBlockWhateverItsLength) {
  for (std::uint64_t size : {std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{4097}, std::uint64_t{12288}}) {
    SCOPED_TRACE(size);
    BlockIndex index;
    index.block_size = 4096;
    index.image_size = size;
    // The image hash stays zero and the block hashes are arbitrary: ParseIndex checks sizes and
    // counts, not whether a digest fits any data.
    index.blocks.assign(BlockCount(size, 4096), Filled(7));
    auto parsed = ParseIndex(Bytes(SerializeIndex(index)));
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->blocks.size(), (size + 4095) / 4096);
    // For 4097 bytes there are 2 blocks and the last is 4097 - 4096 = 1 byte long; for 12288 the
    // last is a full 4096.
    EXPECT_EQ(parsed->BlockLength(parsed->blocks.size() - 1), size - (parsed->blocks.size() - 1) * 4096);
  }
}

}  // namespace
}  // namespace blockindex
