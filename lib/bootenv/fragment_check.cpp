#include "bootenv/fragment_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/io.h"
#include "base/unique_fd.h"

namespace bootenv {
namespace {

// A grub.cfg larger than this is not read through; it is not judged.
constexpr off_t kMaxConfigSize = 8 << 20;

// The text of the regular file at `path`, when it can be read without waiting.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxConfigSize) {
    return std::nullopt;
  }
  std::string text;
  if (!base::ReadAll(fd.get(), text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> FragmentNotReached(const std::string& grubenv_path) {
  const size_t slash = grubenv_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : grubenv_path.substr(0, slash);
  const std::string fragment = dir + "/tessald/fallback.cfg";
  struct stat status {};
  if (::stat(fragment.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return "trial boots are off: no fragment at " + fragment + " (reinstall tessald)";
  }
  const std::string config = dir + "/grub.cfg";
  const auto text = ReadSmallFile(config);
  if (!text || text->find("tessald/fallback.cfg") != std::string::npos) return std::nullopt;
  const bool generated = text->find("### BEGIN /etc/grub.d/00_header ###") != std::string::npos;
  return "trial boots are off: " + config + " does not source tessald/fallback.cfg" +
         (generated ? " (run update-grub)" : " (see tessald's README)");
}

}  // namespace bootenv
