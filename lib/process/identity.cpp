#include "process/identity.h"

#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace process {

int BecomeUnprivileged(const ChildIdentity& identity) {
  if (identity.uid == 0 || identity.gid == 0) return EPERM;
  if (::setgroups(0, nullptr) != 0) return errno;
  if (::setresgid(identity.gid, identity.gid, identity.gid) != 0) return errno;
  // The bounding set can only shrink while the process still holds CAP_SETPCAP, before the user
  // changes. The loop ends at the first capability this kernel does not know.
  for (int capability = 0;; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;
      return errno;
    }
  }
  // Leaving user 0 clears the permitted, effective and ambient sets.
  if (::setresuid(identity.uid, identity.uid, identity.uid) != 0) return errno;
  // The inheritable set survives a change of user; lowering it needs no privilege.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  return 0;
}

}  // namespace process
