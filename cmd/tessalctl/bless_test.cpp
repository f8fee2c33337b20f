#include "tessalctl/bless.h"

#include <fcntl.h>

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
    paths_.mountinfo = WriteFile(dir_ / "mountinfo", "22 1 8:2 / / ro - ext4 " + device + " ro\n");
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
    for (const auto& [name, value] : block->variables()) words += (words.empty() ? "" : " ") + name + "=" + value;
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
  EXPECT_EQ(out_, "the update to slot B was rolled back: it did not boot in 3 tries, so slot A booted again\n");
  EXPECT_EQ(Env(), "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes");
  // The next boot finds it reported.
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(out_, "slot A is running; no trial to bless\n");
  EXPECT_EQ(Env(), "saved_entry=A tessald_good=A tessald_failed=B tessald_failed_logged=yes");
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
