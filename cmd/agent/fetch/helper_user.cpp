#include "agent/fetch/helper_user.h"

#include <pwd.h>
#include <stdio.h>

#include <cstring>
#include <memory>
#include <vector>

namespace agent {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { ::fclose(file); }
};

}  // namespace

std::expected<process::ChildIdentity, base::Error> HelperIdentity(const std::string& passwd_file) {
  process::ChildIdentity identity{kNobody, kNogroup};
  std::unique_ptr<FILE, FileCloser> file(::fopen(passwd_file.c_str(), "re"));
  if (!file) return identity;
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  while (::fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &found) == 0) {
    if (std::strcmp(entry.pw_name, kHelperUser) != 0) continue;
    if (entry.pw_uid == 0 || entry.pw_gid == 0) {
      return base::Fail(std::string("user ") + kHelperUser + " in " + passwd_file + " has user or group 0");
    }
    return process::ChildIdentity{entry.pw_uid, entry.pw_gid};
  }
  return identity;
}

}  // namespace agent
