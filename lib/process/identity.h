// Running a child as an unprivileged user: the credentials a program started by process::Spawn
// takes on between fork and exec, so that none of its code ever runs as root.
#pragma once

#include <sys/types.h>

namespace process {

struct ChildIdentity {
  uid_t uid;
  gid_t gid;
};

// Makes the calling process `identity` for good: no supplementary groups, real, effective and
// saved ids all `identity`'s, an empty bounding set and no capabilities of any kind, and
// no_new_privs, so neither it nor a program it execs can take root's rights back. Refuses user or
// group 0. Only async-signal-safe calls, for a child between fork and exec. Returns 0 or the
// errno of the step that failed; the process is then half-changed and must not go on.
int BecomeUnprivileged(const ChildIdentity& identity);

}  // namespace process
