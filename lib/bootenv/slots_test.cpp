#include "bootenv/slots.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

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
    ASSERT_EQ(::mknod((dir_ / "sdb2").c_str(), S_IFBLK | 0600, makedev(8, 18)), 0);
    std::filesystem::create_symlink("sda2", dir_ / "by-uuid-0a1b");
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
      // A file system with an anonymous device number (btrfs) is found by its source's device.
      {"btrfs on slot B", "22 1 0:33 / / rw - btrfs " + machine_.slot_b + " rw\n", "B", ""},
      {"btrfs on slot A by a link", "22 1 0:33 /@root / rw - btrfs " + (dir_ / "by-uuid-0a1b") + " rw\n", "A", ""},
      {"btrfs on another disk", "22 1 0:33 / / rw - btrfs " + (dir_ / "sdb2") + " rw\n", "",
       "/ is on " + (dir_ / "sdb2") + " (device 0:33, which belongs to no disk), not found as slot A (" +
           machine_.slot_a + ") or slot B (" + machine_.slot_b + ")"},
      {"btrfs shown as a /dev/root that is not there", "22 1 0:33 / / rw - btrfs /dev/root-not-there rw\n", "",
       "/ is on /dev/root-not-there (device 0:33, which belongs to no disk), not found as slot A (" + machine_.slot_a +
           ") or slot B (" + machine_.slot_b + ")"},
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

// A slot named by a partition label's link is the block device the link resolves to, whatever
// name the mount table shows; and the slot keeps its configured name.
TEST_F(RunningSlotTest, FindsASlotGivenByALinkByItsDeviceNumber) {
  std::filesystem::create_directories(dir_ / "disk/by-partlabel");
  ASSERT_EQ(::mknod((dir_ / "nvme0n1p3").c_str(), S_IFBLK | 0600, makedev(259, 3)), 0);
  std::filesystem::create_symlink("../../nvme0n1p3", dir_ / "disk/by-partlabel/root-b");
  machine_.slot_b = dir_ / "disk/by-partlabel/root-b";
  for (const char* source : {"/dev/nvme0n1p3", "/dev/root", "/dev/disk/by-partlabel/root-b"}) {
    SCOPED_TRACE(source);
    const auto slot = Read("22 1 259:3 / / rw - ext4 " + std::string(source) + " rw\n");
    ASSERT_TRUE(slot) << slot.error().text;
    EXPECT_EQ(slot->entry, "B");
    EXPECT_EQ(slot->device, machine_.slot_b);
  }
  const auto resolved = ResolveDevice(machine_.slot_b);
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_EQ(*resolved, dir_ / "nvme0n1p3");
  // Its spelling in the mount table proves nothing: the number decides.
  EXPECT_FALSE(Read("22 1 8:18 / / rw - ext4 " + machine_.slot_b + " rw\n"));
  // A label not there (yet) resolves to nothing, and the table's spelling alone then names it.
  machine_.slot_b = dir_ / "disk/by-partlabel/root-b-not-yet";
  const auto unresolved = ResolveDevice(machine_.slot_b);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text, machine_.slot_b + " does not resolve: no such file or directory");
}

TEST_F(RunningSlotTest, SaysWhyTheMountTableCannotBeRead) {
  machine_.mountinfo = "/nonexistent/mountinfo";
  const auto unreadable = ReadRunningSlot(machine_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "open /nonexistent/mountinfo: no such file or directory");
}

}  // namespace
}  // namespace bootenv
