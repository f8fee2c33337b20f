// The download helper's confinement, which it applies to itself once its libraries are loaded
// and before it reads a byte from the network. The daemon has already made it an unprivileged
// user with no_new_privs (process::BecomeUnprivileged); this takes away what such a user could
// still do.
//
// - Other processes of its user (nobody, where the package's user is missing, is shared with other
//   services): the helper is made non-dumpable, so they can neither trace it nor read its memory
//   or its /proc files, and it can signal none of them.
// - Files (Landlock, where the kernel offers it; otherwise the system-call filter alone stands):
//   read-only where TLS, name resolution and the proxy settings read (/etc, /usr, the libraries,
//   the certificate paths SSL_CERT_DIR and SSL_CERT_FILE name, /dev/urandom, /proc/self; the
//   helper drops both when the daemon handed it their certificates),
//   nothing writable, nothing executable. The image is written through the descriptor the daemon
//   passed, which Landlock does not restrict.
// - System calls (seccomp, an allow-list): what a download needs. Opening a file for writing or
//   creating one, removing or renaming files, ioctls other than a few harmless ones, AF_UNIX
//   sockets (through which the image descriptor could be handed on) and every other call not on
//   the list fail with EPERM. Starting a program, a process of its own (only threads may be
//   created), tracing, changing user, group or capabilities, namespaces and mounts, kernel
//   modules and keys end the helper at once with SIGSYS: a helper that tries them has been taken
//   over.
#pragma once

#include <expected>

#include "base/error.h"

namespace agent {

// Confines the file-system access of the calling process as above. Returns false when the kernel
// offers no Landlock (too old, or not enabled), true when the rules are in force.
std::expected<bool, base::Error> RestrictFileSystem();

// Installs the system-call filter above on every thread of the process.
std::expected<void, base::Error> FilterSystemCalls();

// Non-dumpable, then both: the whole sandbox of the download helper. Irreversible.
std::expected<void, base::Error> ApplySandbox();

}  // namespace agent
