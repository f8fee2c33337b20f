// Runs an external program to its end and collects what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "process/identity.h"
#include "process/stopper.h"

namespace process {

struct Outcome {
  std::string output;                  // standard output and standard error, in arrival order
  std::optional<base::Error> failure;  // "exit status 1", "signal: killed", ...; empty on success
  std::optional<int> exit_status;      // the status it exited with (0 too); empty when it never ran or a signal ended it
};

// Runs `name` (searched in PATH unless it holds a "/") with argument 0 = `name`, then `args`, in
// this process's environment and working directory. Standard input is /dev/null, standard output
// and standard error share one pipe, and no other descriptor is passed. Returns once the program
// has exited and every holder of that pipe has closed it. The failure is the lookup's text, or
// "fork/exec <path>: <errno text>", "exit status N", "signal: <name>[ (core dumped)]".
// The program is killed (SIGKILL) when the calling thread ends, so it never outlives the daemon;
// that is sound because this call blocks its thread until the program has exited. What the program
// starts in turn, and a set-user-ID program (exec clears the signal there), are not covered.
// Safe to call from several threads at once.
Outcome Run(const std::string& name, const std::vector<std::string>& args);

// What a caller follows while a program runs, on the thread that runs it. The callback must not
// block for long: the program's output waits meanwhile.
struct Observer {
  // Called with the program's process id about every `interval` while it runs (not before the
  // first interval has passed).
  std::function<void(pid_t)> tick;
  std::chrono::milliseconds interval{250};
  // When set, the program leads a process group of its own, which `stop` can kill from another
  // thread (stopper.h); a program whose stopper is already stopped is not started, and fails with
  // "not started: stopped". The stopper must outlive the run.
  Stopper* stop = nullptr;
};

// Run, followed by `observer`.
Outcome Run(const std::string& name, const std::vector<std::string>& args, const Observer& observer);

// Runs `name` as Run does, but writes `input` to its standard input and leaves its standard error
// on this process's own: the outcome's output is what it wrote to standard output. Input the
// program does not read is dropped; the program sees the end of its input after the last byte.
Outcome RunWithInput(const std::string& name, const std::vector<std::string>& args, std::string_view input);

// A conversation beside the standard streams: the child finds `child_end` as its descriptor 3,
// and `on_event` runs on the calling thread each time `parent_end` has something to read or has
// hung up, until it returns false. The caller keeps `parent_end` open for the whole call.
struct SideChannel {
  base::UniqueFd child_end;
  int parent_end = -1;
  std::function<bool()> on_event;
};

// What RunWithInput does, with `channel` beside the streams, as `identity` when it is set, and
// followed by `observer` when its tick or its stopper is set.
Outcome RunWithInput(const std::string& name, const std::vector<std::string>& args, std::string_view input,
                     SideChannel channel, std::optional<ChildIdentity> identity = std::nullopt,
                     const Observer& observer = {});

}  // namespace process
