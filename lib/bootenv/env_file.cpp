#include "bootenv/env_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "bootenv/state_layout.h"

namespace bootenv {
namespace {

// Larger files are not environment blocks GRUB would write in place.
constexpr off_t kMaxSize = 64 * 1024;

// How long a writer waits for another to finish with the block: each holds it for one read and
// one write, so a lock held longer than this is a stuck process, and failing says so.
constexpr std::chrono::seconds kLockPatience{10};

// One pwrite of all of `bytes` at offset 0, then fsync. A short write is an error: the block
// would be torn.
std::expected<void, base::Error> WriteWhole(int fd, const std::string& path, std::string_view bytes) {
  ssize_t written;
  do {
    written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return base::Fail(base::PathErrorText("write", path, errno));
  if (static_cast<size_t>(written) != bytes.size()) return base::Fail("write " + path + ": short write");
  if (::fsync(fd) != 0) return base::Fail(base::PathErrorText("sync", path, errno));
  return {};
}

std::expected<EnvSnapshot, base::Error> ReadOpen(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
  if (st.st_size > kMaxSize) return base::Fail(path + " is not a GRUB environment block: " +
                                               std::to_string(st.st_size) + " bytes");
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(base::PathErrorText("read", path, errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  auto block = ParseEnvBlock(bytes);
  if (!block) return base::Fail(path + " is not a GRUB environment block: " + block.error().text);
  return EnvSnapshot{std::move(bytes), std::move(*block)};
}

// Takes the writers' lock on the open block, waiting at most kLockPatience for another writer.
std::expected<void, base::Error> Lock(int fd, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::PathErrorText("lock", path, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail("lock " + path + ": another process has held it for " + std::to_string(kLockPatience.count()) +
                        " seconds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Creates `path` holding an empty block; fails when it exists.
std::expected<void, base::Error> Create(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::Fail(base::PathErrorText("create", path, errno));
  const auto bytes = FormatStateFirst(EnvBlock());
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = WriteWhole(fd.get(), path, *bytes); !written) return written;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || ::fsync(dir_fd.get()) != 0) return base::Fail(base::PathErrorText("sync", dir, errno));
  return {};
}

}  // namespace

std::expected<EnvSnapshot, base::Error> ReadEnvSnapshot(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO put in the block's place would wait for a writer forever;
  // ReadOpen then refuses anything that is not a regular file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErrorText("open", path, errno));
  return ReadOpen(fd.get(), path);
}

bool WrittenBeforeThisBoot(const std::string& path) {
  struct stat status {};
  timespec now {}, since_boot {};
  if (::stat(path.c_str(), &status) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return false;
  }
  return status.st_mtim.tv_sec < now.tv_sec - since_boot.tv_sec;
}

std::expected<EnvBlock, base::Error> ReadEnvFile(const std::string& path) {
  auto read = ReadEnvSnapshot(path);
  if (!read) return std::unexpected(read.error());
  return std::move(read->block);
}

std::expected<EnvFile, base::Error> EnvFile::Open(const std::string& path, Missing missing) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  base::UniqueFd fd(::open(path.c_str(), kFlags));
  if (!fd && errno == ENOENT && missing == Missing::kCreate) {
    if (auto created = Create(path); !created) return std::unexpected(created.error());
    fd.reset(::open(path.c_str(), kFlags));
  }
  if (!fd) return base::Fail(base::PathErrorText("open", path, errno));
  if (auto locked = Lock(fd.get(), path); !locked) return std::unexpected(locked.error());
  auto read = ReadOpen(fd.get(), path);
  if (!read) return std::unexpected(read.error());
  return EnvFile(path, std::move(fd), std::move(read->bytes), std::move(read->block));
}

std::expected<void, base::Error> EnvFile::Write(const EnvBlock& block) {
  auto bytes = PlanWrite(path_, bytes_, block);
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes != bytes_) {
    if (auto written = WriteWhole(fd_.get(), path_, *bytes); !written) return written;
    bytes_ = std::move(*bytes);
  }
  block_ = block;
  return {};
}

std::expected<std::string, base::Error> PlanWrite(const std::string& path, std::string_view before,
                                                  const EnvBlock& block) {
  auto bytes = FormatStateFirst(block);
  if (!bytes) return base::Fail("write " + path + ": " + bytes.error().text);
  if (!SurvivesTornWrite(before, *bytes)) {
    return base::Fail("write " + path + ": refused, as a power cut during it could leave a boot state that is " +
                      "neither the old one nor the new one (the block's other variables reach past its first " +
                      std::to_string(kSectorSize) + " bytes; remove those GRUB does not need with grub-editenv)");
  }
  return bytes;
}

}  // namespace bootenv
