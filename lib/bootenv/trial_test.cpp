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
  for (std::string word; in >> word;) {
    const size_t equals = word.find('=');
    block.Set(word.substr(0, equals), word.substr(equals + 1));
  }
  return block;
}
std::string Words(const EnvBlock& block) {
  std::string out;
  for (const auto& [name, value] : block.variables()) out += (out.empty() ? "" : " ") + name + "=" + value;
  return out;
}

TEST(SetDefault, ArmsATrialOnlyWhenLeavingTheRunningEntry) {
  struct Case {
    const char* name;
    const char* before;
    const char* entry;
    std::optional<std::string> running;
    const char* after;
  };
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
      {"running entry unknown: only the saved entry", "saved_entry=A", "B", std::nullopt, "saved_entry=B"},
      {"running entry unknown: another's trial ends", "saved_entry=A tessald_trial=A tessald_tries=3 tessald_good=B",
       "B", std::nullopt, "saved_entry=B tessald_good=B"},
      {"an empty block", "", "B", "A", "saved_entry=B tessald_trial=B tessald_tries=3 tessald_good=A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Words(SetDefault(Block(c.before), c.entry, c.running)), c.after);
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
       {"the update to slot B was rolled back: it did not boot in 3 tries, so slot A booted again"}},
      {"a failed trial already reported", "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes",
       "A", "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes",
       {"slot A is running; no trial to bless"}},
      {"no trial at all", "saved_entry=A", "A", "saved_entry=A", {"slot A is running; no trial to bless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Blessing blessing = Bless(Block(c.before), c.running);
    EXPECT_EQ(Words(blessing.block), c.after);
    EXPECT_EQ(blessing.lines, c.lines);
  }
}

}  // namespace
}  // namespace bootenv
