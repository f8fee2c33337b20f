#include "agent/server/target_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace agent {
namespace {

// The `index`th (from 0) blank-separated field of `line`; empty past the last.
std::string_view Field(std::string_view line, size_t index) {
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    start = line.find_first_not_of(' ', start);
    if (start == std::string_view::npos) return {};
    const size_t end = std::min(line.find(' ', start), line.size());
    if (i == index) return line.substr(start, end - start);
    start = end;
  }
}

// mountinfo writes a blank, tab, newline and backslash in a path as "\" and three octal digits.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Why the block device `device` refused an exclusive open with `error`: where it is mounted when
// this process sees it mounted, else the error's text.
std::string InUseCause(dev_t device, int error) {
  std::ifstream file("/proc/self/mountinfo");
  std::ostringstream text;
  text << file.rdbuf();
  if (auto mounted = MountPointOf(text.str(), device)) return "mounted on " + *mounted;
  return base::ErrnoText(error);
}

}  // namespace

std::optional<std::string> MountPointOf(std::string_view mountinfo, dev_t device) {
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  while (!mountinfo.empty()) {
    const size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // "<id> <parent id> <major>:<minor> <root> <mount point> ..."
    if (Field(line, 2) == wanted) return Unescape(Field(line, 4));
  }
  return std::nullopt;
}

std::expected<base::UniqueFd, base::Error> ClaimTarget(const std::string& target, const std::string& root) {
  const std::string refusal = "refusing to write " + target + ": ";
  struct stat target_status {};
  // A missing slot would not stop dd: it would make a plain file there and the boot default
  // would then point at a slot that was never written.
  if (::stat(target.c_str(), &target_status) != 0) return base::Fail(refusal + base::PathErrorText("stat", target, errno));
  if (!S_ISBLK(target_status.st_mode)) return base::UniqueFd();

  struct stat root_status {};
  if (::stat(root.c_str(), &root_status) != 0) return base::Fail(base::PathErrorText("stat", root, errno));
  if (target_status.st_rdev == root_status.st_dev) {
    return base::Fail(refusal + "it holds the running root file system " + root);
  }
  // The kernel refuses an exclusive open of a block device that is mounted or claimed by a
  // holder: the same test whatever stacks on it, where comparing device numbers sees only the
  // top of the stack.
  base::UniqueFd claim(::open(target.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  if (!claim && errno == EBUSY) return base::Fail(refusal + "it is in use (" + InUseCause(target_status.st_rdev, EBUSY) + ")");
  return claim;
}

}  // namespace agent
