#include "agent/fetch/helper_user.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace agent {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { ::fclose(file); }
};

// The room a line of the file starts with, and the most it may take: a longer line is no entry a
// system user would have, and the file is root's.
constexpr size_t kFirstBuffer = 4096;
constexpr size_t kLargestBuffer = 1 << 20;

}  // namespace

std::expected<process::ChildIdentity, base::Error> HelperIdentity(const std::string& passwd_file) {
  process::ChildIdentity identity{kNobody, kNogroup};
  std::unique_ptr<FILE, FileCloser> file(::fopen(passwd_file.c_str(), "re"));
  if (!file) return identity;
  std::vector<char> buffer(kFirstBuffer);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int read = ::fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &found);
    // A line longer than the buffer: the C library puts the file back at its start, so the same
    // line is read again into more room rather than ending the search before the package's user.
    if (read == ERANGE) {
      if (buffer.size() >= kLargestBuffer) {
        return base::Fail("read " + passwd_file + ": a line longer than " + std::to_string(kLargestBuffer) + " bytes");
      }
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (read != 0) break;  // the end of the file, or a failure to read it: as if it were not there
    if (std::strcmp(entry.pw_name, kHelperUser) != 0) continue;
    if (entry.pw_uid == 0 || entry.pw_gid == 0) {
      return base::Fail(std::string("user ") + kHelperUser + " in " + passwd_file + " has user or group 0");
    }
    return process::ChildIdentity{entry.pw_uid, entry.pw_gid};
  }
  return identity;
}

}  // namespace agent
