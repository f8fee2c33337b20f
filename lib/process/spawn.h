// Starts one child program with a fixed start-up state: the low half of process::Run.
//
// The child is made with plain fork rather than vfork: it runs on its own copy of memory, so
// nothing it does before exec (a signal arriving, a failing call) can touch the parent's, and the
// daemon is small enough that copying its page tables costs little next to running a program. The
// parent blocks every signal around the fork so that no handler of the daemon runs in the child
// before the child has reset them. The process is multithreaded, so between fork and exec the
// child makes only async-signal-safe calls on data prepared before the fork, and never allocates.
#pragma once

#include <sys/types.h>

#include <expected>

#include "base/error.h"
#include "process/identity.h"

namespace process {

// The descriptors a child starts with as its standard streams.
struct ChildStreams {
  int input = -1;   // standard input; -1 reads /dev/null
  int output = -1;  // standard output: a descriptor above 2
  int error = -1;   // standard error; -1 is the same as `output`, 2 keeps this process's own
  int passed = -1;  // a descriptor above 2 the child finds as its descriptor 3; -1 passes none
};

// Starts `path` with `argv` and `envp` (both null-terminated) on `streams`, no other descriptor,
// an empty signal mask, every ignored or caught signal back at its default, and SIGKILL as its
// parent-death signal. That signal is tied to the calling thread, not to the process: the child
// is killed when this thread ends, so the caller keeps the thread until the child has exited.
// Returns the pid, or "fork/exec <path>: <errno text>" when the start failed, exec in the child
// included (that child is then already reaped).
// With `identity`, the child becomes that user (BecomeUnprivileged) before anything else. With
// `own_group`, it leads a new process group (its pid is the group's id) before exec, so that what it
// starts can be signalled together with it.
std::expected<pid_t, base::Error> Spawn(const char* path, char* const argv[], char* const envp[],
                                        const ChildStreams& streams, const ChildIdentity* identity = nullptr,
                                        bool own_group = false);

}  // namespace process
