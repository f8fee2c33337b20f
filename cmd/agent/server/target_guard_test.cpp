/*
 * Checks that a slot is claimed or refused before an update writes to it, using a real loop device
 * where a block device is needed. The fixture attaches an ext2 image, and its tests meet the
 * device free, exclusively held and mounted, comparing the exact refusal text. Plain and missing
 * files need no device, so they are tested without the fixture, as is the mountinfo parser, which
 * is fed literal text.
 */
#include "agent/server/target_guard.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/text.h"
#include "process/run.h"
#include "support/files.h"
#include "support/loop_device.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// A real block device made for the test: a loop device over an ext2 image in a temp dir.
class ClaimTargetTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string image = dir / "disk.img";
    process::Outcome made = process::Run("mkfs.ext2", {"-q", "-F", image, "1024"});
    ASSERT_FALSE(made.failure) << made.output << made.failure->text;
    loop.emplace(image);
    if (loop->path().empty()) GTEST_SKIP() << "this machine gives no loop device: " << loop->error();
  }

  // Declared before the loop device so that it is destroyed after it: the image's directory
  // outlives the LoopDevice using it.
  TempDir dir;
  std::optional<LoopDevice> loop;
};

TEST_F(ClaimTargetTest, AFreeDeviceIsHeldUntilTheClaimEnds) {
  auto claim = ClaimTarget(loop->path(), "/");
  ASSERT_TRUE(claim) << claim.error().text;
  ASSERT_TRUE(claim->valid());
  // While the update holds it, nothing else may claim (or mount) the slot.
  base::UniqueFd rival(::open(loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  EXPECT_FALSE(rival.valid());
  EXPECT_EQ(errno, EBUSY);
  claim->reset();
  rival.reset(::open(loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  EXPECT_TRUE(rival.valid()) << base::ErrnoText(errno);
}

TEST_F(ClaimTargetTest, ADeviceClaimedByAHolderIsRefused) {
  // What device-mapper, md or a file system does to the device it sits on.
  base::UniqueFd holder(::open(loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  ASSERT_TRUE(holder.valid()) << base::ErrnoText(errno);
  auto claim = ClaimTarget(loop->path(), "/");
  ASSERT_FALSE(claim);
  // Nothing mounts the device here, so no mountinfo line matches and the cause falls back to the
  // text of EBUSY.
  EXPECT_EQ(claim.error().text, "refusing to write " + loop->path() + ": it is in use (device or resource busy)");
}

TEST_F(ClaimTargetTest, AMountedDeviceIsRefusedWithItsMountPoint) {
  // The mount lives in a private mount namespace of a child, and ends with it.
  const std::string mount_point = dir / "mounted here";
  // The blank in the name is written as \040 in mountinfo, so the expected refusal also depends on
  // the unescaping.
  std::filesystem::create_directory(mount_point);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    read_end.reset();
    // Making the whole tree private first keeps the new mount from propagating back to the
    // parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(loop->path().c_str(), mount_point.c_str(), "ext2", MS_RDONLY, nullptr) != 0) {
      (void)base::WriteAll(write_end.get(), "mount: " + base::ErrnoText(errno));
      ::_exit(1);
    }
    // Claimed in the child because /proc/self/mountinfo lists the mounts of the reader's own
    // namespace; the parent would find no mount point there.
    auto claim = ClaimTarget(loop->path(), "/");
    (void)base::WriteAll(write_end.get(), claim ? "claimed" : claim.error().text);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // The parent's copy of the write end must be closed, or the read below would never reach end of
  // file.
  write_end.reset();
  std::string said;
  (void)base::ReadAll(read_end.get(), said);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said, "refusing to write " + loop->path() + ": it is in use (mounted on " + mount_point + ")");
}

TEST(ClaimTarget, WhatIsNotABlockDeviceIsLetThroughAndWhatCannotBeSeenIsRefused) {
  TempDir dir;
  const std::string file = WriteFile(dir / "slot", "plain file standing in for a slot");
  auto claim = ClaimTarget(file, "/");
  ASSERT_TRUE(claim) << claim.error().text;
  // Success with an empty descriptor: there is no block device to hold.
  EXPECT_FALSE(claim->valid());

  // dd would make a plain file where the slot should be, and the boot default would follow it.
  const std::string missing = dir / "sda3";
  auto refused = ClaimTarget(missing, "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "refusing to write " + missing + ": stat " + missing + ": no such file or directory");
  EXPECT_FALSE(Exists(missing));
}

TEST(MountPointOf, FindsTheFirstMountOfTheDevice) {
  const std::string mountinfo =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "30 22 7:3 / /mnt/with\\040blank\\011tab rw shared:9 - ext2 /dev/loop3 rw\n"
      "31 22 7:3 /sub /mnt/second rw shared:10 - ext2 /dev/loop3 rw\n"
      "32 22 0:45 / /proc rw - proc proc rw";
  struct Case {
    dev_t device;
    std::optional<std::string> want;
  };
  // 7:3 has two lines and the first wins; its \040 becomes 0*64 + 4*8 + 0 = 32, a blank, and \011
  // becomes 9, a tab. 7:30 shows that 7:3 does not match as a prefix, and 0:45 sits on a last line
  // without a newline.
  for (const Case& c : {Case{makedev(8, 2), "/"}, Case{makedev(7, 3), "/mnt/with blank\ttab"},
                        Case{makedev(0, 45), "/proc"}, Case{makedev(8, 3), std::nullopt},
                        Case{makedev(7, 30), std::nullopt}}) {
    SCOPED_TRACE(std::to_string(major(c.device)) + ":" + std::to_string(minor(c.device)));
    EXPECT_EQ(MountPointOf(mountinfo, c.device), c.want);
  }
  EXPECT_EQ(MountPointOf("", makedev(8, 2)), std::nullopt);
}

}  // namespace
}  // namespace agent
