/*
 * Finds the size of an open regular file or block device and fills a buffer from a given offset.
 * Both functions borrow the descriptor and leave closing it to the caller. Reads use pread, so the
 * descriptor's file position neither matters nor moves.
 */
#include "blockindex/file_bytes.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace blockindex {

std::expected<std::uint64_t, base::Error> SizeOf(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return base::Fail(base::PathErrorText("stat", path, errno));
  if (S_ISREG(status.st_mode)) return static_cast<std::uint64_t>(status.st_size);
  if (!S_ISBLK(status.st_mode)) return base::Fail(path + " is neither a regular file nor a block device");
  std::uint64_t size = 0;
  // For a block device st_size does not give the capacity, so the kernel is asked for it.
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return base::Fail(base::PathErrorText("size of", path, errno));
  return size;
}

std::expected<void, base::Error> ReadAt(int fd, const std::string& path, std::uint64_t offset,
                                        std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErrorText("read", path, errno));
    }
    // End of file; without this check the loop would never end. Reading 20 bytes at offset 90 of a
    // 100-byte file gets 10, then 0, and reports byte 100 before 110.
    if (n == 0) {
      return base::Fail("read " + path + ": ends at byte " + std::to_string(offset + done) + " before " +
                        std::to_string(offset + bytes.size()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace blockindex
