// Texts for how a child process ended.
#pragma once

#include <optional>
#include <string>

namespace process {

// The lower-case name of a Linux signal ("killed", "segmentation fault"), or "signal N" for one
// without a name.
std::string SignalName(int signal_number);

// Nothing for a clean exit; otherwise "exit status N", or "signal: <name>" with " (core dumped)"
// when a core was written. `status` is as waitpid reports it for a process that ended.
std::optional<std::string> FailureOf(int status);

}  // namespace process
