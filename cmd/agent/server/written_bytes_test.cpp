/*
 * Runs WrittenBytes on the test process itself, whose descriptors stand at offsets the test has
 * set, and then on paths that do not exist.
 */
#include "agent/server/written_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

TEST(WrittenBytes, IsThePositionOfTheDescriptorOpenOnTheTarget) {
  TempDir dir;
  const std::string target = dir / "slot";
  const std::string other = dir / "image";
  WriteFile(other, std::string(100, 'i'));
  WriteFile(target, "");
  // Another file open first, at another position: only the target's descriptor counts.
  base::UniqueFd image(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(image.get(), 77, SEEK_SET), 77);
  base::UniqueFd slot(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::write(slot.get(), "12345", 5), 5);
  EXPECT_EQ(WrittenBytes(::getpid(), target), 5u);
  // Seeking past the end moves the offset but leaves the file 5 bytes long, so 4096 shows that the
  // position is reported and not the size.
  ASSERT_EQ(::lseek(slot.get(), 4096, SEEK_SET), 4096);
  EXPECT_EQ(WrittenBytes(::getpid(), target), 4096u);
  slot.reset();
  EXPECT_FALSE(WrittenBytes(::getpid(), target).has_value());
}

TEST(WrittenBytes, NothingForAMissingTargetOrProcess) {
  TempDir dir;
  EXPECT_FALSE(WrittenBytes(::getpid(), dir / "missing").has_value());
  WriteFile(dir / "slot", "");
  // The target exists this time, so its stat succeeds and the nullopt comes from the process
  // directory that cannot be opened.
  EXPECT_FALSE(WrittenBytes(::getpid(), dir / "slot", dir / "no-proc").has_value());
}

}  // namespace
}  // namespace agent
