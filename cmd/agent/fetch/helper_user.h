// The user the download helper runs as: the system user the package creates for it, or
// nobody/nogroup where that user does not exist (a test sandbox, an install without the package).
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "process/identity.h"

namespace agent {

inline constexpr const char* kHelperUser = "_tessald-fetch";
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// kHelperUser's user and primary group as `passwd_file` lists them, or kNobody/kNogroup where it
// lists no such user or cannot be read. The file is read directly rather than through the name
// service, whose modules would stay loaded in the daemon; the package's user is a local one.
// Lines of any length up to 1 MiB are read whole. Fails for an entry with user or group 0 (the
// helper never runs as root) and with "read <file>: a line longer than 1048576 bytes".
std::expected<process::ChildIdentity, base::Error> HelperIdentity(const std::string& passwd_file = "/etc/passwd");

}  // namespace agent
