#include "bootenv/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/text.h"

namespace bootenv {
namespace {

// Larger files are not environment blocks GRUB would write in place.
constexpr off_t kMaxSize = 64 * 1024;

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

std::expected<EnvBlock, base::Error> ReadOpen(int fd, const std::string& path) {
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
  return block;
}

// Creates `path` holding an empty block; fails when it exists.
std::expected<void, base::Error> Create(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::Fail(base::PathErrorText("create", path, errno));
  const auto bytes = FormatEnvBlock(EnvBlock());
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = WriteWhole(fd.get(), path, *bytes); !written) return written;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || ::fsync(dir_fd.get()) != 0) return base::Fail(base::PathErrorText("sync", dir, errno));
  return {};
}

}  // namespace

std::expected<EnvBlock, base::Error> ReadEnvFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErrorText("open", path, errno));
  return ReadOpen(fd.get(), path);
}

std::expected<EnvFile, base::Error> EnvFile::Open(const std::string& path, Missing missing) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT && missing == Missing::kCreate) {
    if (auto created = Create(path); !created) return std::unexpected(created.error());
    fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return base::Fail(base::PathErrorText("open", path, errno));
  auto block = ReadOpen(fd.get(), path);
  if (!block) return std::unexpected(block.error());
  return EnvFile(path, std::move(fd), std::move(*block));
}

std::expected<void, base::Error> EnvFile::Write(const EnvBlock& block) {
  auto bytes = FormatEnvBlock(block);
  if (!bytes) return base::Fail("write " + path_ + ": " + bytes.error().text);
  if (auto written = WriteWhole(fd_.get(), path_, *bytes); !written) return written;
  block_ = block;
  return {};
}

}  // namespace bootenv
