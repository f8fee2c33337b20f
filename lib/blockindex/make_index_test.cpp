#include "blockindex/make_index.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace blockindex {
namespace {

// Bytes that differ from block to block and within each block.
std::string Pattern(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

digest::Sha256 HashOf(const TempDir& dir, const std::string& bytes) {
  auto hash = digest::Sha256OfFile(WriteFile(dir / "piece", bytes));
  if (!hash) std::abort();
  return *hash;
}

// Against the digests of the pieces cut out by hand: images that end on a block, inside one,
// one byte into one, and images larger than one read's worth of blocks.
TEST(MakeIndex, HashesEachBlockAndTheWhole) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t block_size;
  };
  for (const Case& c : {Case{1, 4096}, Case{4096, 4096}, Case{4096 * 3 + 1, 4096}, Case{(5 << 20) + 100, 65536},
                        Case{(9 << 20), 1 << 20}, Case{100, 16 << 20}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in blocks of " << c.block_size);
    const std::string image = Pattern(c.size, static_cast<unsigned>(c.size));
    auto index = MakeIndex(WriteFile(dir / "image", image), c.block_size);
    ASSERT_TRUE(index) << index.error().text;
    EXPECT_EQ(index->image_size, c.size);
    EXPECT_EQ(index->block_size, c.block_size);
    EXPECT_EQ(index->image_sha256, HashOf(dir, image));
    ASSERT_EQ(index->blocks.size(), (c.size + c.block_size - 1) / c.block_size);
    for (std::size_t i = 0; i < index->blocks.size(); ++i) {
      ASSERT_EQ(index->blocks[i], HashOf(dir, image.substr(i * c.block_size, c.block_size))) << "block " << i;
    }
  }
}

TEST(MakeIndex, RefusesWhatCannotBeIndexed) {
  TempDir dir;
  const std::string image = WriteFile(dir / "image", "bytes");
  const std::string empty = WriteFile(dir / "empty", "");
  const std::string missing = dir / "missing";
  // Sparse: one block more than an index may list, at the smallest block size.
  const std::string huge = WriteFile(dir / "huge", "");
  std::filesystem::resize_file(huge, kMostBlocks * 4096 + 1);
  struct Case {
    std::string path;
    std::uint64_t block_size;
    std::string error;
  };
  for (const Case& c : {
           Case{image, 4095, "block size 4095 is not a power of two from 4096 to 16777216"},
           Case{image, 3 * 4096, "block size 12288 is not a power of two from 4096 to 16777216"},
           Case{missing, 4096, "open " + missing + ": no such file or directory"},
           Case{empty, 4096, empty + " is empty"},
           Case{huge, 4096, huge + " is too large: 1048577 blocks of 4096 bytes, more than the 1048576 an index may hold "
                                   "(use larger blocks)"},
           Case{dir.path().string(), 4096, dir.path().string() + " is neither a regular file nor a block device"},
       }) {
    SCOPED_TRACE(c.error);
    auto index = MakeIndex(c.path, c.block_size);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().text, c.error);
  }
}

}  // namespace
}  // namespace blockindex
