/*
 * Runs the boot-trial rules on blocks held in memory, with no file and no GRUB involved. A test
 * writes a boot state as one line of words, Block turns it into an EnvBlock, the function under
 * test gives back a changed block, a refusal or a warning, and Words turns a changed block into
 * one line again to compare. Four of the tests walk a table of such lines; the EndTrial one makes
 * three calls in a row. Each call gets a freshly built block, so rows share no state. Messages are
 * compared whole, so rewording one in trial.cpp means changing it here too.
 */
#include "bootenv/trial.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace bootenv {
namespace {

// "name=value ..." to a block, and back (in the block's order).
EnvBlock Block(const std::string& words) {
  EnvBlock block;
  std::istringstream in(words);
  // Extraction splits at whitespace, so a value in a table cannot hold a space, while a control
  // character such as \x1b stays in its word. An empty string gives no words and leaves the block
  // without variables.
  for (std::string word; in >> word;) {
    // The first '=' splits, so a value may hold more of them. In a word without one, npos + 1
    // wraps to 0 and the whole word becomes both name and value.
    const size_t equals = word.find('=');
    block.Set(word.substr(0, equals), word.substr(equals + 1));
  }
  return block;
}
// Ending a trial sets its variables to "" and does not remove them, so the expected lines simply
// omit them. A comparison through Words therefore cannot tell an emptied variable from one never
// set.
std::string Words(const EnvBlock& block) {
  std::string out;
  // Empty values are unset ones, as GRUB's fragment reads them.
  for (const auto& [name, value] : block.variables()) {
    if (!value.empty()) out += (out.empty() ? "" : " ") + name + "=" + value;
  }
  return out;
}

TEST(SetDefault, ArmsATrialOnlyWhenLeavingTheRunningEntry) {
  struct Case {
    const char* name;
    const char* before;
    const char* entry;
    const char* running;
    // Order counts here: a variable already in the block keeps its place and a new one goes to the
    // end. From saved_entry alone, tessald_good comes last, as SetDefault sets it after the trial
    // and its tries; where it was there before, it stays ahead of them. The word "refused" stands
    // for an error.
    const char* after;
  };
  // Two rows start with a trial already pending on the requested entry and differ in who runs.
  // With B running, asking for A arms A again and its tries go from 1 to 3. With B itself running
  // on trial, asking for B leaves the tries at 2, so repeating the request cannot refill them.
  const Case cases[] = {
      {"A running, switch to B: B on trial, A last good", "saved_entry=A", "B", "A",
       "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A"},
      {"an earlier rollback is forgotten by a new trial",
       "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes", "B", "A",
       "saved_entry=B tessald_good=A tessald_trial=B tessald_tries=3"},
      {"a pending trial is re-armed with full tries",
       "saved_entry=A tessald_trial=A tessald_tries=1 tessald_good=B", "A", "B",
       "saved_entry=A tessald_trial=A tessald_tries=3 tessald_good=B"},
      {"the running good entry arms nothing", "saved_entry=A tessald_good=A", "A", "A",
       "saved_entry=A tessald_good=A"},
      {"switching back to the running entry ends another's trial",
       "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A", "A", "A", "saved_entry=A tessald_good=A"},
      {"the running entry on trial stays on trial", "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A",
       "B", "B", "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A"},
      {"an empty block", "", "B", "A", "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A"},
      {"the running entry on trial, back to the last good one: its trial ends",
       "saved_entry=B tessald_trial=B tessald_tries=1 tessald_good=A", "A", "B", "saved_entry=A tessald_good=A"},
      // Refused: the only proven slot would be overwritten or lost as the way back.
      {"the running entry on trial, to an entry that is not the last good one",
       "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=C", "A", "B", "refused"},
      {"the running entry on trial on its last try, last good unknown",
       "saved_entry=B tessald_trial=B tessald_tries=0", "A", "B", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto next = SetDefault(Block(c.before), c.entry, c.running);
    // The refused rows share this one text, so a new one must also have B on trial and ask for A.
    if (std::string(c.after) == "refused") {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().text, "slot B is running on trial and is not yet blessed: making A the default would "
                                   "leave no proven slot to come back to");
    } else {
      // The streamed text is evaluated only when the check fails, which is when next holds an
      // error to read.
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(Words(*next), c.after);
    }
  }
}

TEST(CheckNoPendingTrial, RefusesAnUpdateWhileAnyTrialIsPending) {
  struct Case {
    const char* name;
    const char* block;
    // No value means the running slot is unknown, which still refuses while a trial is pending,
    // with a text of its own.
    std::optional<std::string> running;
    const char* refusal;  // empty: allowed
  };
  // The text depends on how the running slot relates to the trial: the same one, another, or
  // unknown. In the last-try row tessald_good is B, the trial itself, so RollbackEntry passes it
  // over and names the other slot, A.
  const Case cases[] = {
      {"no trial", "saved_entry=A tessald_good=A", "A", ""},
      {"a rolled-back trial", "saved_entry=A tessald_good=A tessald_failed=B", "A", ""},
      {"the running slot on trial",
       "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A", "B",
       "refusing to update: slot B is running on trial and is not yet blessed (bless it with \"tessalctl bless\", or "
       "restart to fall back to A)"},
      {"the running slot on its last try, last good not a slot",
       "saved_entry=B tessald_trial=B tessald_tries=0 tessald_good=B", "B",
       "refusing to update: slot B is running on trial and is not yet blessed (bless it with \"tessalctl bless\", or "
       "restart to fall back to A)"},
      {"the slot the update would write has a trial pending",
       "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A", "A",
       "refusing to update: slot B still has a trial pending while slot A runs (end it with \"tessalctl end-trial\", "
       "which keeps slot A as the boot default and the last good slot)"},
      // Values from the block reach the caller escaped, as tessalctl shows them.
      {"a trial of an entry with control characters", "tessald_trial=B\x1b]0;x\a tessald_tries=2 tessald_good=A", "A",
       "refusing to update: slot B\\x1b]0;x\\a still has a trial pending while slot A runs (end it with \"tessalctl "
       "end-trial\", which keeps slot A as the boot default and the last good slot)"},
      {"a trial and no running slot", "tessald_trial=A tessald_tries=3", std::nullopt,
       "refusing to update: slot A has a trial pending and the running slot is unknown (end it with \"tessalctl "
       "end-trial\" on the slot that should stay)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = CheckNoPendingTrial(Block(c.block), c.running);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, c.refusal);
    }
  }
}

TEST(EndTrial, MakesTheRunningSlotTheDefaultAndTheLastGood) {
  const auto ended = EndTrial(Block("saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A"), "A");
  ASSERT_TRUE(ended);
  EXPECT_EQ(Words(*ended), "saved_entry=A tessald_good=A");
  // The last good entry is A, the one on trial, and B is running: EndTrial records the running
  // entry without consulting the old value, so both variables end as B.
  const auto last_good_lost = EndTrial(Block("saved_entry=A tessald_trial=A tessald_tries=0 tessald_good=A"), "B");
  ASSERT_TRUE(last_good_lost);
  EXPECT_EQ(Words(*last_good_lost), "saved_entry=B tessald_good=B");
  const auto own = EndTrial(Block("saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A"), "B");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text, "slot B is the running slot's own trial: bless it with \"tessalctl bless\", or restart "
                              "to let GRUB count its tries");
}

TEST(GrubNotCounting, SeesATrialGrubBootedPastWithoutCountingIt) {
  struct Case {
    const char* name;
    const char* block;
    const char* running;
    bool written_before_boot;
    const char* warning;  // empty: none
  };
  // The first and third rows hold the same block and differ only in written_before_boot: full
  // tries are normal for a trial armed since this boot began. A count of 2 gives no warning
  // whichever slot runs, as one try was taken.
  const Case cases[] = {
      {"GRUB booted the last good slot with the trial at full tries",
       "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A", "A", true,
       "slot B has been on trial since before this boot, yet GRUB booted slot A without counting a try: GRUB cannot "
       "save its environment block here, so every update restarts into the last good slot"},
      {"GRUB booted the trial without counting it", "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A",
       "B", true,
       "slot B booted on trial without GRUB counting a try: GRUB does not read tessald's fragment, so a slot that "
       "fails to boot would not be rolled back"},
      {"armed in this boot, before the restart", "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A", "A",
       false, ""},
      {"a try counted", "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A", "B", true, ""},
      {"picked by hand from the menu: a try counted", "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A",
       "A", true, ""},
      {"no trial", "saved_entry=A tessald_good=A", "A", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto warning = GrubNotCounting(Block(c.block), c.running, c.written_before_boot);
    // No warning becomes "", which matches the rows that expect none.
    EXPECT_EQ(warning.value_or(""), c.warning);
  }
}

TEST(Bless, MarksTheRunningTrialGoodAndReportsARollbackOnce) {
  struct Case {
    const char* name;
    const char* before;
    const char* running;
    const char* after;
    std::vector<std::string> lines;
  };
  // Reporting once shows in two rows: the block that the first rollback report leaves, with
  // tessald_failed_logged=yes, is the input of the next row, which gets the plain "no trial to
  // bless" line. The last row shows that without a trial Bless does not record the running slot as
  // good.
  const Case cases[] = {
      {"the entry on trial is running", "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A", "B",
       "saved_entry=B tessald_good=B", {"slot B booted on trial and is now the last good slot"}},
      {"on its last try", "saved_entry=A tessald_trial=A tessald_tries=0 tessald_good=B", "A",
       "saved_entry=A tessald_good=A", {"slot A booted on trial and is now the last good slot"}},
      {"another entry is running", "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A", "A",
       "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A",
       {"slot B is on trial but slot A is running; not blessed"}},
      {"a failed trial, not reported yet", "saved_entry=A tessald_good=A tessald_failed=B", "A",
       "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes",
       {"the update to slot B was rolled back: it failed its trial, so slot A booted again"}},
      {"a failed trial already reported", "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes",
       "A", "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes",
       {"slot A is running; no trial to bless"}},
      {"no trial at all", "saved_entry=A", "A", "saved_entry=A", {"slot A is running; no trial to bless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // written_before_boot keeps its default of false, so GrubNotCounting adds no line to these
    // results.
    const Blessing blessing = Bless(Block(c.before), c.running);
    EXPECT_EQ(Words(blessing.block), c.after);
    // Compares the number and order of the lines too, so an extra line beside a rollback report
    // would fail.
    EXPECT_EQ(blessing.lines, c.lines);
  }
}

}  // namespace
}  // namespace bootenv
