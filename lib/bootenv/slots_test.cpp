#include "bootenv/slots.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace bootenv {
namespace {

constexpr const char* kOnA =
    "22 1 8:2 / / ro,relatime shared:1 - ext4 /dev/sda2 ro\n"
    "23 22 0:21 / /proc rw shared:12 - proc proc rw\n"
    "24 22 8:1 / /boot/grub rw shared:2 - vfat /dev/sda1 rw\n";

TEST(RunningSlot, FollowsTheDeviceMountedAtRoot) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string entry;  // empty: an error that says why
    std::string error;
  };
  const Case cases[] = {
      {"slot A", kOnA, "A", ""},
      {"slot B, optional fields absent", "30 1 8:3 / / rw - ext4 /dev/sda3 rw\n", "B", ""},
      {"the last mount at / wins", std::string(kOnA) + "40 22 8:3 / / rw shared:9 master:1 - ext4 /dev/sda3 rw\n",
       "B", ""},
      {"another disk", "22 1 254:0 / / rw - ext4 /dev/vda rw\n", "",
       "/ is on /dev/vda, not on slot A (/dev/sda2) or slot B (/dev/sda3)"},
      {"a slot's partition of another disk", "22 1 8:18 / / rw - ext4 /dev/sdb2 rw\n", "",
       "/ is on /dev/sdb2, not on slot A (/dev/sda2) or slot B (/dev/sda3)"},
      {"nothing at /", "24 22 8:1 / /boot/grub rw - vfat /dev/sda1 rw\n", "", "no file system is mounted at /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto slot = ReadRunningSlot(WriteFile(dir / "mountinfo", c.mountinfo));
    if (c.entry.empty()) {
      ASSERT_FALSE(slot);
      EXPECT_EQ(slot.error().text, c.error);
    } else {
      ASSERT_TRUE(slot) << slot.error().text;
      EXPECT_EQ(slot->entry, c.entry);
      EXPECT_EQ(slot->device, SlotDevice(c.entry));
    }
  }
  const auto unreadable = ReadRunningSlot("/nonexistent/mountinfo");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "open /nonexistent/mountinfo: no such file or directory");
}

}  // namespace
}  // namespace bootenv
