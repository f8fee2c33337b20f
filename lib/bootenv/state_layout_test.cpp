#include "bootenv/state_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bootenv/env_file.h"
#include "bootenv/trial.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace bootenv {
namespace {

// Other variables a machine's block may hold, as GRUB's own tools and menus leave them.
const std::string kLongTitle = "Advanced options for Debian GNU/Linux>Debian GNU/Linux, with Linux 6.1.0-28-amd64 " +
                               std::string(110, 'x');
const std::vector<std::pair<std::string, std::string>> kShortOthers = {{"boot_once", "true"}};
const std::vector<std::pair<std::string, std::string>> kLongOthers = {
    {"prev_saved_entry", kLongTitle}, {"next_entry", kLongTitle}, {"boot_once", "true"}};

EnvBlock Block(size_t size, const std::vector<std::pair<std::string, std::string>>& state,
               const std::vector<std::pair<std::string, std::string>>& others) {
  EnvBlock block(size);
  for (const auto& [name, value] : state) block.Set(name, value);
  for (const auto& [name, value] : others) block.Set(name, value);
  return block;
}

std::string StateText(std::string_view bytes) {
  const auto block = ParseEnvBlock(bytes);
  if (!block) return "<" + block.error().text + ">";
  std::string out;
  for (const std::string_view name : kStateNames) out += std::string(name) + "=" + block->Get(name) + " ";
  return out;
}

// Checks that every way a write of `after` over `before` can tear at `sector`-byte sectors reads
// as the boot state of one of them: each changed sector old or new, independently.
void ExpectEveryTearReadsOldOrNew(const std::string& before, const std::string& after, size_t sector) {
  ASSERT_EQ(before.size(), after.size());
  std::vector<size_t> changed;
  for (size_t start = 0; start < before.size(); start += sector) {
    if (before.compare(start, sector, after, start, sector) != 0) changed.push_back(start);
  }
  ASSERT_LE(changed.size(), 16u);
  const std::string old_state = StateText(before), new_state = StateText(after);
  for (size_t mask = 0; mask < (size_t{1} << changed.size()); ++mask) {
    std::string torn = before;
    for (size_t i = 0; i < changed.size(); ++i) {
      if ((mask >> i) & 1) torn.replace(changed[i], std::min(sector, torn.size() - changed[i]), after, changed[i], sector);
    }
    const std::string state = StateText(torn);
    EXPECT_TRUE(state == old_state || state == new_state)
        << "sectors of " << sector << " bytes, mix " << mask << " reads " << state << "\nold: " << old_state
        << "\nnew: " << new_state;
  }
}

// The changes tessald makes, from the states it meets: arming, blessing, reporting a rollback,
// ending a trial; over blocks whose other variables are short or long, and of GRUB's default size
// or larger. Each write must survive a tear, and the layout must keep it inside one sector.
TEST(StateLayout, EveryWriteTessaldMakesSurvivesATornWrite) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before, after;
  };
  const Case cases[] = {
      {"arming B from A", {{"saved_entry", "A"}, {"tessald_good", "A"}},
       {{"saved_entry", "B"}, {"tessald_trial", "B"}, {"tessald_tries", "3"}, {"tessald_good", "A"}}},
      {"arming A from B, a rollback forgotten",
       {{"saved_entry", "B"}, {"tessald_good", "B"}, {"tessald_failed", "A"}, {"tessald_failed_logged", "yes"}},
       {{"saved_entry", "A"}, {"tessald_trial", "A"}, {"tessald_tries", "3"}, {"tessald_good", "B"}}},
      {"blessing B", {{"saved_entry", "B"}, {"tessald_trial", "B"}, {"tessald_tries", "0"}, {"tessald_good", "A"}},
       {{"saved_entry", "B"}, {"tessald_good", "B"}}},
      {"reporting a rollback", {{"saved_entry", "A"}, {"tessald_good", "A"}, {"tessald_failed", "B"}},
       {{"saved_entry", "A"}, {"tessald_good", "A"}, {"tessald_failed", "B"}, {"tessald_failed_logged", "yes"}}},
      {"ending a trial of the other slot", {{"saved_entry", "B"}, {"tessald_trial", "B"}, {"tessald_tries", "2"}, {"tessald_good", "A"}},
       {{"saved_entry", "A"}, {"tessald_good", "A"}}},
      {"a long saved entry", {{"saved_entry", kLongTitle}},
       {{"saved_entry", "B"}, {"tessald_trial", "B"}, {"tessald_tries", "3"}, {"tessald_good", "A"}}},
  };
  for (const size_t size : {kDefaultSize, size_t{8192}}) {
    for (const auto* others : {&kShortOthers, &kLongOthers}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", block of " + std::to_string(size) +
                     (others == &kLongOthers ? ", long other variables" : ", short other variables"));
        const auto before = FormatStateFirst(Block(size, c.before, *others));
        const auto after = FormatStateFirst(Block(size, c.after, *others));
        ASSERT_TRUE(before && after);
        EXPECT_EQ(before->compare(kSectorSize, std::string::npos, *after, kSectorSize), 0)
            << "only the first sector changes";
        EXPECT_TRUE(SurvivesTornWrite(*before, *after));
        for (const size_t sector : {size_t{512}, size_t{4096}}) ExpectEveryTearReadsOldOrNew(*before, *after, sector);
      }
    }
  }
}

// The blocks tessald finds on a machine are not always its own layout: one grub-editenv made, and
// one GRUB's save_env changed in place (a rollback shifts what follows the state). The write must
// still read old or new whatever tears, or be refused.
class StateLayoutOnDisk : public ::testing::Test {
 protected:
  void GrubEditenv(const std::string& arguments) {
    ASSERT_EQ(std::system(("grub-editenv '" + path_ + "' " + arguments).c_str()), 0) << arguments;
  }
  // Writes `block` over the file as tessald does; the bytes before and after, or the refusal.
  std::expected<std::pair<std::string, std::string>, base::Error> Rewrite(const EnvBlock& next) {
    const std::string before = ReadFile(path_);
    auto file = EnvFile::Open(path_, EnvFile::Missing::kFail);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->Write(next); !written) return std::unexpected(written.error());
    return std::pair{before, ReadFile(path_)};
  }
  TempDir dir_;
  std::string path_ = dir_ / "grubenv";
};

TEST_F(StateLayoutOnDisk, FirstWriteOverABlockGrubEditenvMade) {
  for (const bool long_others : {false, true}) {
    SCOPED_TRACE(long_others ? "long other variables" : "short other variables");
    GrubEditenv("create");
    GrubEditenv("set saved_entry=A" + std::string(long_others ? " 'prev_saved_entry=" + kLongTitle + "' 'next_entry=" +
                                                                    kLongTitle.substr(0, 150) + "'"
                                                              : ""));
    const auto rewritten = Rewrite(*SetDefault(*ReadEnvFile(path_), "B", std::string("A")));
    ASSERT_TRUE(rewritten) << rewritten.error().text;
    EXPECT_EQ(StateText(rewritten->second), "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A tessald_failed= tessald_failed_logged= ");
    for (const size_t sector : {size_t{512}, size_t{4096}}) {
      ExpectEveryTearReadsOldOrNew(rewritten->first, rewritten->second, sector);
    }
    ::unlink(path_.c_str());
  }
}

TEST_F(StateLayoutOnDisk, WriteAfterGrubRolledBackInPlace) {
  EnvBlock armed = Block(kDefaultSize, {{"saved_entry", "B"}, {"tessald_trial", "B"}, {"tessald_tries", "0"}, {"tessald_good", "A"}},
                         kLongOthers);
  WriteFile(path_, *FormatStateFirst(armed));
  // What the fragment saves when the trial's tries ran out (grub-editenv uses GRUB's own code).
  GrubEditenv("set saved_entry=A tessald_trial= tessald_tries= tessald_failed=B tessald_failed_logged=");
  const auto blessed = Bless(*ReadEnvFile(path_), "A");
  const auto rewritten = Rewrite(blessed.block);
  ASSERT_TRUE(rewritten) << rewritten.error().text;
  EXPECT_NE(rewritten->first, rewritten->second);
  for (const size_t sector : {size_t{512}, size_t{4096}}) {
    ExpectEveryTearReadsOldOrNew(rewritten->first, rewritten->second, sector);
  }
}

// A block an earlier tessald wrote after long other variables keeps the state across the first
// sector's end: moving it to the front could tear into a trial with no tries and no last good
// slot, which boots the wrong slot for good. That write is refused, and nothing is written.
TEST_F(StateLayoutOnDisk, RefusesAWriteThatCouldTearIntoAThirdState) {
  GrubEditenv("create");
  // tessald_tries starts at byte 503 and crosses the first sector's end.
  GrubEditenv("set saved_entry=B 'prev_saved_entry=" + kLongTitle + "' 'next_entry=" + kLongTitle.substr(0, 157) +
              "' tessald_trial=B tessald_tries=2 tessald_good=A");
  ASSERT_EQ(ReadFile(path_).find("tessald_tries=2"), 503u);
  const std::string before = ReadFile(path_);
  auto file = EnvFile::Open(path_, EnvFile::Missing::kFail);
  ASSERT_TRUE(file) << file.error().text;
  const EnvBlock next = Bless(file->block(), "B").block;
  ASSERT_FALSE(SurvivesTornWrite(before, *FormatStateFirst(next)));
  const auto written = file->Write(next);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text,
            "write " + path_ + ": refused, as a power cut during it could leave a boot state that is neither the old "
            "one nor the new one (the block's other variables reach past its first 512 bytes; remove those GRUB does "
            "not need with grub-editenv)");
  EXPECT_EQ(ReadFile(path_), before);
}

TEST(StateLayout, RefusesAStateThatDoesNotFitItsPlace) {
  EnvBlock block;
  block.Set("saved_entry", std::string(400, 'x'));
  const auto bytes = FormatStateFirst(block);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text, "the boot state needs 496 bytes; 304 fit at the start of the environment block");
  // What follows the state is kept in its order, and the block keeps its size.
  EnvBlock others;
  others.Set("z", "1");
  others.Set("saved_entry", "A");
  others.Set("a", "2");
  const auto laid_out = FormatStateFirst(others);
  ASSERT_TRUE(laid_out);
  EXPECT_EQ(laid_out->size(), kDefaultSize);
  EXPECT_EQ(laid_out->substr(kStateEnd, 8), "z=1\na=2\n");
  EXPECT_EQ(ParseEnvBlock(*laid_out)->variables().size(), 8u);
}

}  // namespace
}  // namespace bootenv
