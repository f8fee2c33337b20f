/*
 * Builds small write logs in memory, has ReadWriteLog parse them and replays chosen entries onto
 * an eight-sector disk image in a temporary directory. LogBuilder chains its calls and Bytes()
 * puts the superblock in front of the collected entries. In the fixture, Read must run before
 * Apply, because it opens the log descriptor through which Apply later fetches the data. Expected
 * disks are spelled as runs of one fill character per sector, so a misplaced write shows as a
 * wrong run.
 */
#include "crash/write_log.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace crash {
namespace {

constexpr uint32_t kSector = 512;

// Builds a log in the format QEMU records: a superblock sector, then per entry a header sector
// followed by its data, padded to whole sectors.
class LogBuilder {
 public:
  // The sector count rounds up, so 513 bytes make 2 sectors, and Padded brings the data to that
  // same length.
  LogBuilder& Write(uint64_t sector, const std::string& data, uint64_t flags = 0) {
    return Entry(sector, (data.size() + kSector - 1) / kSector, flags, Padded(data));
  }
  LogBuilder& Flush() { return Entry(0, 0, kFlushFlag, ""); }
  // The header claims sectors but no data follows it, so the next entry's header comes directly
  // after this one.
  LogBuilder& Discard(uint64_t sector, uint64_t sectors) { return Entry(sector, sectors, kDiscardFlag, ""); }

  // The log's bytes; `claimed` entries in the superblock (all by default).
  std::string Bytes(int64_t claimed = -1) const {
    // The four fields take 28 bytes and Padded stretches them to 512, where the first entry header
    // starts. A `claimed` above the real count makes a log that ends before its superblock says it
    // does.
    std::string super = Le64(0x6a736677736872ULL) + Le64(1) + Le64(claimed < 0 ? count_ : claimed) + Le32(kSector);
    return Padded(super) + body_;
  }

 private:
  static std::string Le64(uint64_t v) {
    std::string out;
    // Lowest byte first by shifting, so the result doesn't depend on the host's byte order.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  }
  static std::string Le32(uint32_t v) { return Le64(v).substr(0, 4); }
  static std::string Padded(std::string s) {
    // Rounds up to whole sectors: 28 becomes 512, 512 stays, and 0 stays 0, so a flush adds
    // nothing beyond its header.
    s.resize((s.size() + kSector - 1) / kSector * kSector, '\0');
    return s;
  }
  LogBuilder& Entry(uint64_t sector, uint64_t sectors, uint64_t flags, const std::string& data) {
    // `data` must already be whole sectors, or every later header would start off a sector
    // boundary.
    body_ += Padded(Le64(sector) + Le64(sectors) + Le64(flags) + Le64(0)) + data;
    ++count_;
    return *this;
  }
  std::string body_;
  uint64_t count_ = 0;
};

std::string Sectors(char fill, size_t count) { return std::string(count * kSector, fill); }

class WriteLogTest : public testing::Test {
 protected:
  void SetUp() override { WriteFile(dir / "disk", Sectors('.', 8)); }

  std::expected<WriteLog, base::Error> Read(const std::string& bytes) {
    WriteFile(dir / "log", bytes);
    // Stays open after Read because WriteLog holds only offsets into this file; a second Read
    // replaces it.
    log_fd_ = base::UniqueFd(::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC));
    return ReadWriteLog(log_fd_.get());
  }

  std::expected<void, base::Error> Apply(const WriteLog& log, std::vector<size_t> indices, bool undo = false) {
    base::UniqueFd disk(::open((dir / "disk").c_str(), O_RDWR | O_CLOEXEC));
    base::UniqueFd undo_file;
    // Truncating drops what an earlier Apply recorded, so Undo sees just the latest call.
    if (undo) undo_file = base::UniqueFd(::open((dir / "undo").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return ApplyEntries(log_fd_.get(), log, indices, disk.get(), undo_file.get());
  }

  TempDir dir;

 private:
  base::UniqueFd log_fd_;
};

TEST_F(WriteLogTest, ReadsEveryEntryWithItsKindAndPlace) {
  auto log = Read(LogBuilder().Write(2, Sectors('a', 2)).Flush().Write(5, Sectors('b', 1), kFuaFlag).Discard(6, 2).Bytes());
  ASSERT_TRUE(log.has_value()) << log.error().text;
  ASSERT_EQ(log->entries.size(), 4u);
  EXPECT_EQ(log->sector_size, kSector);
  EXPECT_EQ(log->entries[0].sector, 2u);
  EXPECT_EQ(log->entries[0].sectors, 2u);
  EXPECT_TRUE(log->entries[1].flush());
  // A flush covers zero sectors, which alone makes changes_disk() false.
  EXPECT_FALSE(log->entries[1].changes_disk());
  EXPECT_TRUE(log->entries[2].fua());
  // Header sectors and data: superblock, header + 2, header, header + 1, header.
  EXPECT_EQ(log->entries[2].data_offset, 6u * kSector);
  EXPECT_TRUE(log->entries[3].discard());
}

TEST_F(WriteLogTest, AppliesTheChosenEntriesInOrderAndUndoesThem) {
  // Two writes overlap on sector 3; a discard zeroes sectors 6 and 7.
  auto log = Read(LogBuilder().Write(2, Sectors('a', 2)).Flush().Write(3, Sectors('b', 2)).Discard(6, 2).Bytes());
  ASSERT_TRUE(log.has_value()) << log.error().text;
  struct Case { std::vector<size_t> entries; std::string disk; };
  // Entry 0 covers sectors 2 and 3, entry 2 covers 3 and 4. Applied in that order, sector 3 ends
  // as 'b' and just sector 2 keeps 'a'.
  for (const Case& c : {
           Case{{0}, Sectors('.', 2) + Sectors('a', 2) + Sectors('.', 4)},
           Case{{0, 1, 2}, Sectors('.', 2) + Sectors('a', 1) + Sectors('b', 2) + Sectors('.', 3)},
           Case{{2}, Sectors('.', 3) + Sectors('b', 2) + Sectors('.', 3)},  // the earlier write lost
           Case{{0, 2, 3}, Sectors('.', 2) + Sectors('a', 1) + Sectors('b', 2) + Sectors('.', 1) + Sectors('\0', 2)},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.entries));
    const std::string before = ReadFile(dir / "disk");
    ASSERT_TRUE(Apply(*log, c.entries, /*undo=*/true).has_value());
    EXPECT_EQ(ReadFile(dir / "disk"), c.disk);
    base::UniqueFd disk(::open((dir / "disk").c_str(), O_RDWR | O_CLOEXEC));
    base::UniqueFd undo(::open((dir / "undo").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(Undo(undo.get(), disk.get()).has_value());
    // Where entries 0 and 2 both ran, sector 3 must return to '.', not to the 'a' that stood
    // between them. The next case also starts from this restored disk.
    EXPECT_EQ(ReadFile(dir / "disk"), before);
  }
}

TEST_F(WriteLogTest, RefusesWhatIsNoWholeLog) {
  const std::string good = LogBuilder().Write(0, Sectors('a', 2)).Bytes();
  struct Case { const char* name; std::string bytes; const char* error; };
  // The log claiming two entries holds one, so the failure names index 1, counted from zero.
  for (const Case& c : {
           Case{"bad magic", "x" + good.substr(1), "not a write log: bad magic"},
           Case{"more entries claimed than written", LogBuilder().Write(0, Sectors('a', 1)).Bytes(2),
                "entry 1: read log entry: the file ends early"},
           Case{"empty", "", "read log superblock: the file ends early"},
       }) {
    SCOPED_TRACE(c.name);
    auto log = Read(c.bytes);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().text, c.error);
  }
  // A header whose data was cut off fails when the data is needed.
  auto cut = Read(good.substr(0, good.size() - kSector));
  // `good` is four sectors long: superblock, header and two of data. Without the last, the headers
  // still parse, but entry 0 needs 1024 bytes from offset 1024 and the file ends at 1536.
  ASSERT_TRUE(cut.has_value()) << cut.error().text;
  auto applied = Apply(*cut, {0});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().text, "entry 0: read log data: the file ends early");
}

}  // namespace
}  // namespace crash
