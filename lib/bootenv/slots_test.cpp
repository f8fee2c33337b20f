#include "bootenv/slots.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace bootenv {
namespace {

constexpr const char* kOnA =
    "22 1 8:2 / / ro,relatime shared:1 - ext4 /dev/sda2 ro\n"
    "23 22 0:21 / /proc rw shared:12 - proc proc rw\n"
    "24 22 8:1 / /boot/grub rw shared:2 - vfat /dev/sda1 rw\n";

// A machine whose slots are device nodes in a temp dir, numbered as the first disk's partitions
// 2 and 3 (8:2, 8:3). The nodes are only ever examined, never opened.
class RunningSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.slot_a = dir_ / "sda2";
    machine_.slot_b = dir_ / "sda3";
    ASSERT_EQ(::mknod(machine_.slot_a.c_str(), S_IFBLK | 0600, makedev(8, 2)), 0);
    ASSERT_EQ(::mknod(machine_.slot_b.c_str(), S_IFBLK | 0600, makedev(8, 3)), 0);
    machine_.mountinfo = dir_ / "mountinfo";
  }
  std::expected<RunningSlot, base::Error> Read(const std::string& mountinfo) {
    WriteFile(machine_.mountinfo, mountinfo);
    return ReadRunningSlot(machine_);
  }

  TempDir dir_;
  MachinePaths machine_;
};

TEST_F(RunningSlotTest, FollowsTheDeviceNumberMountedAtRoot) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string entry;  // empty: an error that says why
    std::string error;
  };
  const Case cases[] = {
      {"slot A by its own name", kOnA, "A", ""},
      {"slot B, optional fields absent", "30 1 8:3 / / rw - ext4 /dev/sda3 rw\n", "B", ""},
      // A kernel that mounts the root itself (root=/dev/sda3, no initramfs) names it /dev/root.
      {"/dev/root", "22 1 8:3 / / rw - ext4 /dev/root rw\n", "B", ""},
      {"a name the initramfs used", "22 1 8:2 / / rw - ext4 /dev/disk/by-uuid/0a1b-2c3d rw\n", "A", ""},
      {"a bind-mounted directory of the slot", "22 1 8:3 /srv/root / rw - ext4 /dev/sda3 rw\n", "B", ""},
      {"the last mount at / wins", std::string(kOnA) + "40 22 8:3 / / rw shared:9 master:1 - ext4 /dev/sda3 rw\n",
       "B", ""},
      // The number decides: a name alone proves nothing.
      {"a slot's name on another device", "22 1 254:0 / / rw - ext4 " + machine_.slot_a + " rw\n", "",
       "/ is on " + machine_.slot_a + ", not on slot A (" + machine_.slot_a + ") or slot B (" + machine_.slot_b + ")"},
      {"another disk", "22 1 254:0 / / rw - ext4 /dev/vda rw\n", "",
       "/ is on /dev/vda, not on slot A (" + machine_.slot_a + ") or slot B (" + machine_.slot_b + ")"},
      {"a slot's partition of another disk", "22 1 8:18 / / rw - ext4 /dev/sdb2 rw\n", "",
       "/ is on /dev/sdb2, not on slot A (" + machine_.slot_a + ") or slot B (" + machine_.slot_b + ")"},
      {"nothing at /", "24 22 8:1 / /boot/grub rw - vfat /dev/sda1 rw\n", "", "no file system is mounted at /"},
      {"a device number that is not one", "22 1 8 / / rw - ext4 /dev/sda2 rw\n", "", "no file system is mounted at /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slot = Read(c.mountinfo);
    if (c.entry.empty()) {
      ASSERT_FALSE(slot);
      EXPECT_EQ(slot.error().text, c.error);
    } else {
      ASSERT_TRUE(slot) << slot.error().text;
      EXPECT_EQ(slot->entry, c.entry);
      EXPECT_EQ(slot->device, c.entry == "A" ? machine_.slot_a : machine_.slot_b);
    }
  }
}

// Where the slots' devices cannot be examined (a service with a private /dev), the root's name is
// all there is.
TEST_F(RunningSlotTest, FallsBackToTheNameOnlyForASlotItCannotExamine) {
  machine_.slot_b = dir_ / "no-such-device";
  const auto by_name = Read("22 1 8:3 / / rw - ext4 " + machine_.slot_b + " rw\n");
  ASSERT_TRUE(by_name) << by_name.error().text;
  EXPECT_EQ(by_name->entry, "B");
  EXPECT_FALSE(Read("22 1 8:3 / / rw - ext4 /dev/root rw\n"));
  const auto by_number = Read("22 1 8:2 / / rw - ext4 /dev/root rw\n");
  ASSERT_TRUE(by_number);
  EXPECT_EQ(by_number->entry, "A");
}

TEST_F(RunningSlotTest, SaysWhyTheMountTableCannotBeRead) {
  machine_.mountinfo = "/nonexistent/mountinfo";
  const auto unreadable = ReadRunningSlot(machine_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "open /nonexistent/mountinfo: no such file or directory");
}

}  // namespace
}  // namespace bootenv
