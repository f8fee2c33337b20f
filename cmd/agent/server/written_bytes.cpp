/*
 * Matches the open descriptors of a process against the identity of a target file and reads the
 * kernel's record of the matching one's offset. WrittenBytes stats the target once, walks the
 * process's fd directory and hands the fdinfo text of the first match to PositionField. A
 * descriptor that cannot be examined is skipped; any other failure ends in nullopt.
 */
#include "agent/server/written_bytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "base/io.h"
#include "base/unique_fd.h"

namespace agent {
namespace {

// The "pos:" field of an fdinfo file's text.
std::optional<uint64_t> PositionField(std::string_view fdinfo) {
  constexpr std::string_view kKey = "pos:";
  if (!fdinfo.starts_with(kKey)) return std::nullopt;
  std::string_view rest = fdinfo.substr(kKey.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  uint64_t position = 0;
  // Parsing stops at the first character that is not a digit, so "pos:\t4096\nflags:" gives 4096
  // and the fields after it don't matter.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), position);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return position;
}

}  // namespace

std::optional<uint64_t> WrittenBytes(pid_t pid, const std::string& target, const std::string& proc) {
  struct stat wanted {};
  if (::stat(target.c_str(), &wanted) != 0) return std::nullopt;
  const std::string process = proc + "/" + std::to_string(pid);
  const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir((process + "/fd").c_str()), ::closedir);
  if (!descriptors) return std::nullopt;
  while (const dirent* entry = ::readdir(descriptors.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat open_file {};
    // stat follows the /proc link to the open file, so device and inode match even when the
    // process opened it by another path or hard link.
    if (::stat((process + "/fd/" + name).c_str(), &open_file) != 0) continue;
    if (open_file.st_dev != wanted.st_dev || open_file.st_ino != wanted.st_ino) continue;
    std::string fdinfo;
    const base::UniqueFd info(::open((process + "/fdinfo/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!info || !base::ReadAll(info.get(), fdinfo)) return std::nullopt;
    return PositionField(fdinfo);
  }
  return std::nullopt;
}

}  // namespace agent
