// The last check before a slot is written: what the update may write, and a hold on it meanwhile.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace agent {

// Refuses `target` before anything is written to it when it cannot be examined ("refusing to write
// <target>: stat <target>: <error>"), when it is the block device that holds the file system
// mounted at `root` ("... it holds the running root file system <root>"), or when it is a block
// device in use: mounted, or claimed by a holder such as device-mapper, md or a file system
// ("... it is in use (<cause>)"). The slot choice trusts lsblk's answer; this keeps a misread
// answer from overwriting the running system whatever lies between the root and the slot. For a
// block device the result holds an exclusive open of it, so that nothing can mount or claim it
// until the caller lets go (the write itself opens it without O_EXCL); for anything else it is
// empty. A block device that cannot be opened at all is let through: the write then names why.
std::expected<base::UniqueFd, base::Error> ClaimTarget(const std::string& target, const std::string& root);

// Where the block device `device` is mounted according to the /proc/<pid>/mountinfo text
// `mountinfo` (the first such line), with its octal escapes undone; nothing when it is not.
std::optional<std::string> MountPointOf(std::string_view mountinfo, dev_t device);

}  // namespace agent
