/*
 * Checks slot records on two levels: as text passed straight to the formatter and parser, and as
 * real files in a fresh temporary directory. The file tests run the whole cycle of reading,
 * writing, replacing and removing, and compare the exact bytes on disk as well as the values read
 * back. The text tests feed cut or altered records to the parser and compare its exact error
 * messages, so rewording a message means changing these expectations too.
 */
#include "records/slot_record.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace records {
namespace {

// Meets the digest check: the right length, and "a" is a lower-case hexadecimal digit.
const std::string kSha256(64, 'a');

// Fills both optional fields and gives the URL a "%", a newline and an inner "=", so a round trip
// covers escaping as well as splitting a line at its first "=".
SlotRecord Signed() {
  return {.version = "1:2.4.1-1", .url = "https://user:***@h/a%20b.img?x=1\nline",
          .sha256 = kSha256, .key_id = "DC5CB18D9D0970F8", .time = "2026-12-18T10:20:00Z"};
}

// Compares field by field, since SlotRecord defines no equality; a failure then shows which field
// differs.
void ExpectSame(const SlotRecord& got, const SlotRecord& want) {
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.url, want.url);
  EXPECT_EQ(got.sha256, want.sha256);
  EXPECT_EQ(got.key_id, want.key_id);
  EXPECT_EQ(got.time, want.time);
}

TEST(SlotRecord, WritesReadsReplacesAndRemovesEachSlotsRecord) {
  TempDir dir;
  const std::string records = dir / "persist/tessald";
  // Only the parent is made here, so the first write has to create the last directory itself.
  std::filesystem::create_directory(dir / "persist");
  SlotRecord unsigned_image{.version = std::nullopt, .url = "http://h/a.img", .sha256 = kSha256, .key_id = std::nullopt,
                            .time = "2026-01-02T03:04:05Z"};

  // The record directory does not exist yet, and even that has to read as no record rather than as
  // an error.
  auto none = ReadSlotRecord(records, "A");
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(WriteSlotRecord(records, "A", unsigned_image).has_value());
  struct stat status {};
  ASSERT_EQ(::stat(records.c_str(), &status), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // would fail the check too.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_TRUE(WriteSlotRecord(records, "A", Signed()).has_value());
  ASSERT_TRUE(WriteSlotRecord(records, "B", unsigned_image).has_value());
  // The URL's own "%20" becomes "%2520", because its "%" is written as "%25"; reading therefore
  // gives back "%20" and not a space. The newline becomes "%0A", which keeps the value on one
  // line.
  EXPECT_EQ(ReadFile(records + "/slot-A"),
            "tessald slot record 1\nversion=1:2.4.1-1\nurl=https://user:***@h/a%2520b.img?x=1%0Aline\nsha256=" +
                kSha256 + "\nkey_id=DC5CB18D9D0970F8\ntime=2026-12-18T10:20:00Z\nend\n");
  EXPECT_FALSE(Exists(records + "/slot-A.new"));

  auto a = ReadSlotRecord(records, "A");
  ASSERT_TRUE(a.has_value() && a->has_value());
  ExpectSame(**a, Signed());
  auto b = ReadSlotRecord(records, "B");
  ASSERT_TRUE(b.has_value() && b->has_value());
  ExpectSame(**b, unsigned_image);

  ASSERT_TRUE(RemoveSlotRecord(records, "A").has_value());
  ASSERT_TRUE(RemoveSlotRecord(records, "A").has_value());  // none there
  EXPECT_FALSE(Exists(records + "/slot-A"));
  // Removing slot A's record must leave slot B's in place.
  EXPECT_TRUE(ReadSlotRecord(records, "B")->has_value());
}

// A cut at any byte reads as damaged, never as another record.
TEST(SlotRecord, ACutRecordIsDamagedAtEveryByte) {
  const std::string whole = FormatSlotRecord(Signed());
  // The longest cut lacks just the newline after "end", and even that has to be refused.
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(ParseSlotRecord(whole.substr(0, size)).has_value());
  }
  ASSERT_TRUE(ParseSlotRecord(whole).has_value());
}

TEST(SlotRecord, WhatCannotBeTrustedIsDamaged) {
  const std::string tail = "sha256=" + kSha256 + "\ntime=2026-12-18T10:20:00Z\nend\n";
  struct Case { std::string text; const char* error; };
  // Each text has one intended fault, except the last: its extra newlines also follow "end", so
  // the expected message shows that size is checked first.
  const Case cases[] = {
      {"", "empty"},
      {std::string("\0\0\0\0\n", 5), "line 1: not \"tessald slot record 1\""},
      {"tessald slot record 2\nurl=x\n" + tail, "line 1: not \"tessald slot record 1\""},
      {"tessald slot record 1\n" + tail, "no url="},
      {"tessald slot record 1\nurl=x\nurl=y\n" + tail, "line 3: a second \"url\""},
      {"tessald slot record 1\nurl=x%4\n" + tail, "line 2: a \"%\" not followed by two hexadecimal digits"},
      {"tessald slot record 1\nurl=x\njunk\n" + tail, "line 3: no \"=\""},
      {"tessald slot record 1\nurl=x\nsha256=ABC\ntime=2026-12-18T10:20:00Z\nend\n",
       "sha256= is not 64 lower-case hexadecimal digits"},
      {"tessald slot record 1\nurl=x\nsha256=" + kSha256 + "\ntime=yesterday\nend\n",
       "time= is not an RFC 3339 time in UTC"},
      {"tessald slot record 1\nversion=v1\nurl=x\n" + tail,
       "version \"v1\" is not a Debian version: it does not start with a digit"},
      {"tessald slot record 1\nurl=x\n" + tail + "url=y\n", "line 6: text after \"end\""},
      {"tessald slot record 1\nurl=x\n" + tail + std::string(20000, '\n'), "larger than 16384 bytes"},
  };
  for (const Case& c : cases) {
    // Shortened so that the oversized case does not flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto parsed = ParseSlotRecord(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text, c.error);
  }
  // A key this release does not know is a later release's: kept readable.
  auto later = ParseSlotRecord("tessald slot record 1\nurl=x\nsize=10\n" + tail);
  ASSERT_TRUE(later.has_value()) << later.error().text;
  EXPECT_EQ(later->url, "x");
}

TEST(SlotRecord, AFileThatIsNoRecordReadsAsAnError) {
  TempDir dir;
  // A directory stands where slot A's file should be, while slot B's file stops in the middle of a
  // line; the two errors differ but both name the path.
  std::filesystem::create_directory(dir / "slot-A");
  WriteFile(dir / "slot-B", "tessald slot record 1\nurl=");
  auto a = ReadSlotRecord(dir.path(), "A");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text, "slot record " + (dir / "slot-A") + ": not a regular file");
  auto b = ReadSlotRecord(dir.path(), "B");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, "slot record " + (dir / "slot-B") + ": the last line is cut short");
}

TEST(SlotRecord, TimesAreUtc) {
  // 1766053200 seconds are 20440 whole days, reaching 2025-12-18, plus 37200 seconds, which is
  // 10:20:00.
  EXPECT_EQ(Rfc3339Utc(std::chrono::system_clock::from_time_t(1766053200)), "2025-12-18T10:20:00Z");
}

}  // namespace
}  // namespace records
