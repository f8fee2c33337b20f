// tessald-unpack's confinement, applied to itself before it reads a byte of the image. The bytes
// it decompresses are unauthenticated until the daemon checks the digest or the signature at the
// end, and a decoder is code that parses them; so it runs as the download helper's unprivileged
// user with no_new_privs (the daemon starts it so), and this takes the rest away:
//
// - Other processes of its user: it is made non-dumpable, so they can neither trace it nor read
//   its memory or its /proc files.
// - Files (Landlock, where the kernel offers it): no access of any kind; it holds its standard
//   input, output and error, which Landlock does not restrict, and needs nothing else.
// - System calls (seccomp, an allow-list): reading and writing the descriptors it holds, memory,
//   and ending. Any other call ends it at once with SIGSYS: a decompressor that tries one has been
//   taken over.
#pragma once

#include <expected>

#include "base/error.h"

namespace agent {

// Non-dumpable, no_new_privs, no file system, the system-call filter. Irreversible.
std::expected<void, base::Error> ConfineUnpacker();

}  // namespace agent
