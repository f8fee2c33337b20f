#include "tessalctl/bless.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bootenv/env_file.h"
#include "support/fd_redirect.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tessalctl {
namespace {

class BlessTest : public ::testing::Test {
 protected:
  // Runs `tessalctl bless` with / on `device` and the block holding `env`; returns the exit
  // status and fills out_ with what it printed on standard output.
  int Bless(const std::string& device, const std::string& env) {
    // The device number matches the name, as on a machine whose slots are the first disk's.
    const std::string number = device == "/dev/sda2" ? "8:2" : device == "/dev/sda3" ? "8:3" : "254:1";
    paths_.mountinfo = WriteFile(dir_ / "mountinfo", "22 1 " + number + " / / ro - ext4 " + device + " ro\n");
    paths_.grubenv = dir_ / "grubenv";
    std::string bytes = std::string(bootenv::kHeader) + env;
    bytes.resize(bootenv::kDefaultSize, '#');
    WriteFile(paths_.grubenv, bytes);
    return Run();
  }
  // Runs `tessalctl bless` on the machine as it is.
  int Run() {
    const std::string out_path = dir_ / "out";
    base::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::fflush(stdout);
    int status;
    {
      ScopedRedirect redirect(out.get(), 1);
      status = RunBless({"bless"}, paths_);
      std::fflush(stdout);
    }
    out_ = ReadFile(out_path);
    return status;
  }
  std::string Env() const {
    const auto block = bootenv::ReadEnvFile(paths_.grubenv);
    if (!block) return "<" + block.error().text + ">";
    std::string words;
    for (const auto& [name, value] : block->variables()) {
      if (!value.empty()) words += (words.empty() ? "" : " ") + name + "=" + value;
    }
    return words;
  }

  TempDir dir_;
  bootenv::MachinePaths paths_;
  std::string out_;
};

TEST_F(BlessTest, BlessesTheRunningTrialOnceAndLogsIt) {
  ASSERT_EQ(Bless("/dev/sda3", "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n"), 0);
  EXPECT_EQ(Env(), "saved_entry=B tessald_good=B");
  EXPECT_EQ(out_, "slot B booted on trial and is now the last good slot\n");
}

TEST_F(BlessTest, ReportsARollbackOnce) {
  ASSERT_EQ(Bless("/dev/sda2", "saved_entry=A\ntessald_good=A\ntessald_failed=B\n"), 0);
  EXPECT_EQ(out_, "the update to slot B was rolled back: it failed its trial, so slot A booted again\n");
  EXPECT_EQ(Env(), "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes");
  // The next boot finds it reported.
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(out_, "slot A is running; no trial to bless\n");
  EXPECT_EQ(Env(), "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes");
}

// Entry names come from the block and may hold anything: what reaches the journal is escaped, one
// line per item, whole.
TEST_F(BlessTest, EscapesWhatItQuotesFromTheBlock) {
  ASSERT_EQ(Bless("/dev/sda2", "saved_entry=A\ntessald_good=A\ntessald_failed=B\\\ninjected: line\x1b[2J\n"), 0);
  EXPECT_EQ(out_, "the update to slot B\\ninjected: line\\x1b[2J was rolled back: it failed its trial, so slot A "
                  "booted again\n");
}

// A trial GRUB booted past without counting a try, in a block written before this boot, means trial
// boots cannot work on this machine: the blessing says so.
TEST_F(BlessTest, SaysWhenGrubDidNotCountATry) {
  ASSERT_EQ(Bless("/dev/sda3", "saved_entry=B\ntessald_trial=B\ntessald_tries=3\ntessald_good=A\n"), 0);
  EXPECT_EQ(out_, "slot B booted on trial and is now the last good slot\n") << "written in this boot: no warning";
  Bless("/dev/sda2", "saved_entry=B\ntessald_trial=B\ntessald_tries=3\ntessald_good=A\n");
  const timespec long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, paths_.grubenv.c_str(), long_ago, 0), 0);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(out_,
            "slot B has been on trial since before this boot, yet GRUB booted slot A without counting a try: GRUB "
            "cannot save its environment block here, so every update restarts into the last good slot\n"
            "slot B is on trial but slot A is running; not blessed\n");
}

TEST_F(BlessTest, FailsWithoutARunningSlotOrABlock) {
  EXPECT_EQ(Bless("/dev/vda1", "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n"), 1);
  EXPECT_EQ(Env(), "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A");
  WriteFile(paths_.mountinfo, "22 1 8:2 / / ro - ext4 /dev/sda2 ro\n");
  paths_.grubenv = dir_ / "missing";
  EXPECT_EQ(RunBless({"bless"}, paths_), 1);
  EXPECT_FALSE(Exists(paths_.grubenv)) << "bless never creates a block";
  EXPECT_EQ(RunBless({"bless", "now"}, paths_), 2);
}

}  // namespace
}  // namespace tessalctl
