#include "agent/server/boot_state_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// A machine whose slots are device nodes in a temp dir (8:2 and 8:3, only ever examined), with a
// partition label's link to slot B, a node of another disk, the mount table and GRUB's block.
class BootStateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.slot_a = dir_ / "sda2";
    machine_.slot_b = dir_ / "by-partlabel/root-b";
    machine_.grubenv = dir_ / "grubenv";
    machine_.mountinfo = dir_ / "mountinfo";
    ASSERT_EQ(::mknod((dir_ / "sda2").c_str(), S_IFBLK | 0600, makedev(8, 2)), 0);
    ASSERT_EQ(::mknod((dir_ / "sda3").c_str(), S_IFBLK | 0600, makedev(8, 3)), 0);
    ASSERT_EQ(::mknod((dir_ / "sdb2").c_str(), S_IFBLK | 0600, makedev(8, 18)), 0);
    std::filesystem::create_directory(dir_ / "by-partlabel");
    std::filesystem::create_symlink("../sda3", machine_.slot_b);
  }
  // GRUB's block holding `variables` (NAME=VALUE lines); "-": no block at all.
  void WriteGrubEnv(const std::string& variables) {
    std::filesystem::remove(machine_.grubenv);
    if (variables == "-") return;
    std::string bytes = "# GRUB Environment Block\n" + variables;
    bytes.resize(1024, '#');
    WriteFile(machine_.grubenv, bytes);
  }

  TempDir dir_;
  bootenv::MachinePaths machine_;
};

TEST_F(BootStateCheckTest, RefusesWhenTheRunningSlotCannotBeToldOrATrialIsPending) {
  struct Case {
    const char* name;
    std::string root;     // the mount table's line for /
    const char* grubenv;  // NAME=VALUE lines; "-": no block
    std::string refusal;  // empty: allowed
  };
  const std::string elsewhere = "/ is on " + (dir_ / "sdb2") + ", not on slot A (" + machine_.slot_a + ") or slot B (" +
                                machine_.slot_b + ")";
  const Case cases[] = {
      // A btrfs root shows an anonymous device number; its source names the slot.
      {"btrfs on slot A, no trial", "22 1 0:33 / / rw - btrfs " + (dir_ / "sda2") + " rw", "saved_entry=A\n", ""},
      {"btrfs on slot B through the label, B on trial", "22 1 0:33 /@ / rw - btrfs " + (dir_ / "sda3") + " rw",
       "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n",
       "refusing to update: slot B is running on trial and is not yet blessed (bless it with \"tessalctl bless\", or "
       "restart to fall back to A)"},
      {"btrfs on a device of no slot", "22 1 0:33 / / rw - btrfs " + (dir_ / "sdb2") + " rw", "saved_entry=A\n",
       "refusing to update: cannot tell the running slot: / is on " + (dir_ / "sdb2") +
           " (device 0:33, which belongs to no disk), not found as slot A (" + machine_.slot_a + ") or slot B (" +
           machine_.slot_b + ")"},
      // The switch could arm no trial: refused before anything is written, block or none.
      {"root on another disk, no trial", "22 1 8:18 / / rw - ext4 " + (dir_ / "sdb2") + " rw", "saved_entry=A\n",
       "refusing to update: cannot tell the running slot: " + elsewhere},
      {"root on another disk, no block yet", "22 1 8:18 / / rw - ext4 " + (dir_ / "sdb2") + " rw", "-",
       "refusing to update: cannot tell the running slot: " + elsewhere},
      {"slot B by its label's device number", "22 1 8:3 / / rw - ext4 /dev/root rw", "saved_entry=B\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(machine_.mountinfo, c.root + "\n");
    WriteGrubEnv(c.grubenv);
    const auto checked = CheckBootStateAllowsUpdate(machine_);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, c.refusal);
    }
  }
}

// A label's link may appear after the daemon started; an update while it is missing is refused
// with the slot named, before the mount table or the block is even read.
TEST_F(BootStateCheckTest, RefusesASlotWhoseLinkDoesNotResolve) {
  WriteFile(machine_.mountinfo, "22 1 8:2 / / rw - ext4 /dev/root rw\n");
  WriteGrubEnv("saved_entry=A\n");
  ASSERT_TRUE(CheckBootStateAllowsUpdate(machine_));
  std::filesystem::remove(dir_ / "sda3");
  const auto refused = CheckBootStateAllowsUpdate(machine_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "refusing to update: slot B's device " + machine_.slot_b +
                                      " does not resolve: no such file or directory");
}

}  // namespace
}  // namespace agent
