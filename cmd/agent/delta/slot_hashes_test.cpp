/*
 * Checks slot hashing on small files whose blocks are spelled as letters. Each test builds an
 * index from a lettered image, writes a slot, hashes it and compares the kept blocks as a string,
 * where a dot marks an empty entry. The cases cover moved and repeated blocks, the short last
 * block, stopping early, a real block device and the error texts.
 */
#include "agent/delta/slot_hashes.h"

#include <string>

#include <gtest/gtest.h>

#include "blockindex/make_index.h"
#include "support/block_images.h"
#include "support/files.h"
#include "support/loop_device.h"
#include "support/temp_dir.h"

namespace delta {
namespace {

constexpr std::uint64_t kBlock = 4096;

blockindex::BlockIndex IndexOf(const TempDir& dir, const std::string& image) {
  auto index = blockindex::MakeIndex(WriteFile(dir / "image", image), kBlock);
  // GoogleTest's ASSERT macros need a function returning void, so a failed index ends the test
  // program here instead.
  if (!index) std::abort();
  return *index;
}

// Which letter of `spelled` each hashed block of the slot is, '.' for one not kept.
std::string Spelled(const SlotHashes& hashes, const blockindex::BlockIndex& index, const std::string& letters) {
  std::string out;
  for (const auto& hash : hashes.blocks) {
    char letter = '.';
    // Letter i names image block i, so `letters` must not be longer than the index's block list.
    // An empty entry skips the search and stays a dot.
    for (std::size_t i = 0; i < letters.size() && hash; ++i) {
      if (index.blocks[i] == *hash) letter = letters[i];
    }
    out += letter;
  }
  return out;
}

TEST(HashSlot, FindsTheImagesBlocksWhereverTheSlotHoldsThem) {
  TempDir dir;
  const blockindex::BlockIndex index = IndexOf(dir, BlockImage("ABCD", kBlock));
  struct Case {
    const char* name;
    std::string slot;
    const char* found;
  };
  // In XDAYAB, X and Y are not in the image and become dots, while both copies of A are kept
  // because this scan does not stop early. The 100-byte slot has 100 / 4096 = 0 whole blocks,
  // hence the empty string.
  for (const Case& c : {
           Case{"the same image", BlockImage("ABCD", kBlock), "ABCD"},
           Case{"moved and repeated blocks among others", BlockImage("XDAYAB", kBlock), ".DA.AB"},
           // A partial block at the slot's end can match no whole block and is not read.
           Case{"a partial last block", BlockImage("AB", kBlock) + ShortBlock('C', kBlock - 1, kBlock), "AB"},
           Case{"shorter than a block", ShortBlock('A', 100, kBlock), ""},
       }) {
    SCOPED_TRACE(c.name);
    auto hashes = HashSlot(WriteFile(dir / "slot", c.slot), index, WholeBlockHashes(index), false);
    ASSERT_TRUE(hashes) << hashes.error().text;
    EXPECT_EQ(hashes->slot_size, c.slot.size());
    EXPECT_EQ(hashes->block_size, kBlock);
    EXPECT_EQ(Spelled(*hashes, index, "ABCD"), c.found);
    // The image is exactly four whole blocks, so there is no short last block to look for.
    EXPECT_FALSE(hashes->tail);
  }
}

// A short last block of the image is looked for only at its own offset, over its own length.
TEST(HashSlot, HashesTheImagesShortLastBlockAtItsOffset) {
  TempDir dir;
  const std::string image = BlockImage("ABC", kBlock) + ShortBlock('D', 100, kBlock);
  const blockindex::BlockIndex index = IndexOf(dir, image);
  struct Case {
    const char* name;
    std::string slot;
    bool tail_matches;
    bool tail_read;
  };
  // The image's last block is 100 bytes at offset 12288. A slot with a whole D there matches
  // because only its first 100 bytes are hashed for the tail, and one with E is read but differs.
  // The last slot is 12387 bytes long, one short of the tail's end at 12388, so its tail stays
  // empty.
  for (const Case& c : {
           Case{"the image itself", image, true, true},
           Case{"a whole block that starts alike", BlockImage("ABCD", kBlock), true, true},
           Case{"another block there", BlockImage("ABCE", kBlock), false, true},
           Case{"too short to reach its end", BlockImage("ABC", kBlock) + ShortBlock('D', 99, kBlock), false, false},
       }) {
    SCOPED_TRACE(c.name);
    auto hashes = HashSlot(WriteFile(dir / "slot", c.slot), index, WholeBlockHashes(index), false);
    ASSERT_TRUE(hashes) << hashes.error().text;
    EXPECT_EQ(hashes->tail.has_value(), c.tail_read);
    // An empty optional compares unequal to a hash, so the slot that is too short needs no
    // separate check.
    EXPECT_EQ(hashes->tail == index.blocks[3], c.tail_matches);
    // Only the first three entries are compared, since a slot of four whole blocks has a fourth
    // entry and the others do not.
    EXPECT_EQ(Spelled(*hashes, index, "ABCD").substr(0, 3), "ABC");
  }
}

TEST(HashSlot, StopsOnceEveryWantedBlockWasSeen) {
  TempDir dir;
  const blockindex::BlockIndex index = IndexOf(dir, BlockImage("ABCD", kBlock));
  const std::string slot = WriteFile(dir / "slot", BlockImage("XBAYBACD", kBlock));
  // Only A and B are wanted, so C and D stay dots even in the full scan, although the image has
  // them.
  const HashSet wanted = {index.blocks[0], index.blocks[1]};
  auto all = HashSlot(slot, index, wanted, false);
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(Spelled(*all, index, "ABCD"), ".BA.BA..");
  auto early = HashSlot(slot, index, wanted, true);
  ASSERT_TRUE(early) << early.error().text;
  // B at block 1 and A at block 2 empty the set of missing hashes. The second B and A, at blocks 4
  // and 5, therefore stay unknown, even though the whole slot fits in a single read.
  EXPECT_EQ(Spelled(*early, index, "ABCD"), ".BA.....");
  // Nothing wanted: nothing read.
  auto none = HashSlot(slot, index, {}, true);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(Spelled(*none, index, "ABCD"), "........");
}

TEST(HashSlot, ReadsABlockDevice) {
  TempDir dir;
  const blockindex::BlockIndex index = IndexOf(dir, BlockImage("ABCD", kBlock));
  LoopDevice loop(WriteFile(dir / "disk", BlockImage("DCBA", kBlock)));
  // Not every machine lets a test set up a loop device, so its absence skips the test instead of
  // failing it.
  if (loop.path().empty()) GTEST_SKIP() << "this machine gives no loop device: " << loop.error();
  auto hashes = HashSlot(loop.path(), index, WholeBlockHashes(index), false);
  ASSERT_TRUE(hashes) << hashes.error().text;
  // On Linux, fstat reports a size of 0 for a block device, so this also checks that the size was
  // obtained in another way.
  EXPECT_EQ(hashes->slot_size, 4 * kBlock);
  EXPECT_EQ(Spelled(*hashes, index, "ABCD"), "DCBA");
}

TEST(HashSlot, FailsWithTheSlotsError) {
  TempDir dir;
  const blockindex::BlockIndex index = IndexOf(dir, BlockImage("A", kBlock));
  const std::string missing = dir / "missing";
  struct Case {
    std::string path;
    std::string error;
  };
  // A directory can be opened read-only, so the second case gets past the open and fails at the
  // size step.
  for (const Case& c : {
           Case{missing, "open " + missing + ": no such file or directory"},
           Case{dir.path().string(), dir.path().string() + " is neither a regular file nor a block device"},
       }) {
    SCOPED_TRACE(c.path);
    auto hashes = HashSlot(c.path, index, WholeBlockHashes(index), false);
    ASSERT_FALSE(hashes);
    EXPECT_EQ(hashes.error().text, c.error);
  }
}

}  // namespace
}  // namespace delta
