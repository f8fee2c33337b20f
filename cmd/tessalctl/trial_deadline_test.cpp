#include "tessalctl/trial_deadline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "bootenv/env_block.h"
#include "process/look_path.h"
#include "support/fd_redirect.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessalctl {
namespace {

using std::chrono::seconds;

// A machine in a temp dir whose slots are files that do not exist, so the mount table's source
// names the running slot; and a PATH holding only a fake systemctl (or nothing), which records
// its arguments, so the real one is never reached.
class TrialDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(bin_.c_str(), 0755);
    paths_.slot_a = dir_ / "sda2";
    paths_.slot_b = dir_ / "sda3";
    paths_.grubenv = dir_ / "grubenv";
    paths_.mountinfo = dir_ / "mountinfo";
  }

  // / on slot `entry` ("A", "B"), or on another disk for anything else.
  void RunningOn(const std::string& entry) {
    const std::string source = entry == "A" ? paths_.slot_a : entry == "B" ? paths_.slot_b : "/dev/vda1";
    WriteFile(paths_.mountinfo, "22 1 254:1 / / ro - ext4 " + source + " ro\n");
  }
  // The environment block holding the NAME=VALUE lines of `env`.
  void Block(const std::string& env) {
    std::string bytes = std::string(bootenv::kHeader) + env;
    bytes.resize(bootenv::kDefaultSize, '#');
    WriteFile(paths_.grubenv, bytes);
  }
  // A systemctl that records its arguments and exits with `status`, saying so when it fails.
  void FakeSystemctl(int status) {
    WriteFile(bin_ + "/systemctl",
              "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\n" +
                  (status != 0 ? "echo 'Failed to reboot: refused by the test'\n" : "") +
                  "exit " + std::to_string(status) + "\n",
              0755);
  }

  // Runs `tessalctl trial-deadline` `since_boot` after boot with only the fake tools on PATH.
  int Run(seconds since_boot, std::vector<std::string> args = {"trial-deadline"}) {
    const ScopedEnv path({{"PATH", bin_.c_str()}});
    // Whatever the case, no systemctl but the fake one can be found.
    if (const auto found = process::LookPath("systemctl"); found && *found != bin_ + "/systemctl") {
      ADD_FAILURE() << "a systemctl outside the test's PATH: " << *found;
      return -1;
    }
    const std::string out_path = dir_ / "out";
    base::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::fflush(stdout);
    StderrCapture err;
    int code;
    {
      ScopedRedirect redirect(out.get(), 1);
      code = RunTrialDeadline(args, paths_, since_boot);
      std::fflush(stdout);
    }
    err_ = err.Stop();
    out_ = ReadFile(out_path);
    return code;
  }
  std::string SystemctlCalls() const { return ReadFile(log_); }

  TempDir dir_;
  const std::string bin_ = dir_ / "bin";
  const std::string log_ = dir_ / "systemctl.log";
  bootenv::MachinePaths paths_;
  std::string out_, err_;
};

TEST_F(TrialDeadlineTest, RestartsOnlyAnUnblessedTrialOfTheRunningSlot) {
  constexpr const char* kNone = nullptr;
  struct Case {
    const char* name;
    const char* running;  // "A", "B", or "" for / on another disk
    const char* env;      // the block's lines; nullptr: no block file
    seconds since_boot;
    int systemctl;        // the fake's exit status; -1: no systemctl on PATH
    int code;
    const char* out;
    const char* err;      // what standard error contains ("" for nothing at all)
    bool restarts;        // whether systemctl was asked to reboot
  };
  const Case cases[] = {
      {"trial of the running slot with tries left", "B", "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n",
       seconds(900), 0, 0,
       "slot B was not blessed within 15 minutes of boot: restarting, so that GRUB tries it again or goes back to slot A\n",
       "", true},
      {"trial of the running slot on its last try", "A", "saved_entry=A\ntessald_trial=A\ntessald_tries=0\ntessald_good=B\n",
       seconds(1830), 0, 0,
       "slot A was not blessed within 30 minutes of boot: restarting, so that GRUB goes back to slot B\n", "", true},
      {"trial with a count GRUB does not know", "B", "tessald_trial=B\ntessald_tries=7\ntessald_good=A\n",
       seconds(60), 0, 0, "slot B was not blessed within 1 minute of boot: restarting, so that GRUB goes back to slot A\n",
       "", true},
      // GRUB goes back to the other slot whatever the block says is good.
      {"trial without a last good entry, run by hand early", "B", "tessald_trial=B\ntessald_tries=3\n", seconds(20), 0, 0,
       "slot B was not blessed within less than a minute of boot: restarting, so that GRUB tries it again or goes back "
       "to slot A\n",
       "", true},
      {"trial whose last good entry is itself", "A", "tessald_trial=A\ntessald_tries=1\ntessald_good=A\n", seconds(900), 0, 0,
       "slot A was not blessed within 15 minutes of boot: restarting, so that GRUB tries it again or goes back to slot B\n",
       "", true},
      {"the restart refused", "B", "tessald_trial=B\ntessald_tries=1\ntessald_good=A\n", seconds(900), 3, 3,
       "slot B was not blessed within 15 minutes of boot: restarting, so that GRUB tries it again or goes back to slot A\n",
       "tessalctl: trial-deadline: systemctl reboot: exit status 3: Failed to reboot: refused by the test\n", true},
      {"no systemctl to restart with", "B", "tessald_trial=B\ntessald_tries=1\ntessald_good=A\n", seconds(900), -1, 1,
       "slot B was not blessed within 15 minutes of boot: restarting, so that GRUB tries it again or goes back to slot A\n",
       "systemctl reboot: exec: \"systemctl\": executable file not found in $PATH\n", false},
      {"no trial and no state at all", "B", "", seconds(900), 0, 0,
       "slot B is running and no trial is pending: nothing to restart\n", "", false},
      {"the trial already blessed", "B", "saved_entry=B\ntessald_good=B\n", seconds(900), 0, 0,
       "slot B is the last good slot and no trial is pending: nothing to restart\n", "", false},
      {"rolled back to the last good slot", "A", "saved_entry=A\ntessald_good=A\ntessald_failed=B\n", seconds(900), 0, 0,
       "slot A is the last good slot and no trial is pending: nothing to restart\n", "", false},
      // The last good entry picked in GRUB's menu, or an update that has just armed its trial.
      {"trial of the other slot", "A", "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n",
       seconds(900), 0, 0, "slot A is running while slot B is on trial, so this boot is not the trial: nothing to restart\n",
       "", false},
      {"trial of an entry that is no slot", "B", "tessald_trial=B \x1b[2J\ntessald_tries=2\ntessald_good=A\n", seconds(900),
       0, 0,
       "slot B is running while entry \"B \\x1b[2J\" is on trial, so this boot is not the trial: nothing to restart\n", "",
       false},
      {"no block", "B", kNone, seconds(900), 0, 1, "",
       "tessalctl: trial-deadline: cannot read the trial state, so not restarting: open @grubenv: no such file or "
       "directory\n",
       false},
      {"a running slot that is neither", "", "tessald_trial=B\ntessald_tries=2\ntessald_good=A\n", seconds(900), 0, 1,
       "", "tessalctl: trial-deadline: cannot tell the running slot, so not restarting: / is on /dev/vda1, not on slot A",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log_.c_str());
    ::unlink(paths_.grubenv.c_str());
    ::unlink((bin_ + "/systemctl").c_str());
    RunningOn(c.running);
    if (c.env != nullptr) Block(c.env);
    if (c.systemctl >= 0) FakeSystemctl(c.systemctl);
    EXPECT_EQ(Run(c.since_boot), c.code);
    EXPECT_EQ(out_, c.out);
    std::string err = c.err;
    if (const size_t at = err.find('@'); at != std::string::npos) err.replace(at, 1, dir_.path().string() + "/");
    if (err.empty()) {
      EXPECT_EQ(err_, "");
    } else {
      EXPECT_NE(err_.find(err), std::string::npos) << err_;
    }
    EXPECT_EQ(SystemctlCalls(), c.restarts ? "reboot\n" : "");
  }
}

// A block that is not GRUB's is no state to act on either.
TEST_F(TrialDeadlineTest, NeverRestartsOnADamagedBlock) {
  RunningOn("B");
  FakeSystemctl(0);
  WriteFile(paths_.grubenv, "tessald_trial=B\ntessald_tries=2\n" + std::string(1000, '#'));
  EXPECT_EQ(Run(seconds(900)), 1);
  EXPECT_EQ(out_, "");
  EXPECT_NE(err_.find("cannot read the trial state, so not restarting: " + paths_.grubenv + " is not a GRUB environment block"),
            std::string::npos)
      << err_;
  EXPECT_EQ(SystemctlCalls(), "");
}

TEST_F(TrialDeadlineTest, TakesNoArguments) {
  RunningOn("B");
  Block("tessald_trial=B\ntessald_tries=2\ntessald_good=A\n");
  FakeSystemctl(0);
  EXPECT_EQ(Run(seconds(900), {"trial-deadline", "now"}), 2);
  EXPECT_EQ(err_, "tessalctl: trial-deadline takes no arguments\nUsage: tessalctl trial-deadline\n");
  EXPECT_EQ(SystemctlCalls(), "");
}

}  // namespace
}  // namespace tessalctl
