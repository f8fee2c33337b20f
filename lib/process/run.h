// Runs an external program to its end and collects what it printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace process {

struct Outcome {
  std::string output;                  // standard output and standard error, in arrival order
  std::optional<std::string> failure;  // "exit status 1", "signal: killed", ...; empty on success
};

// Runs `name` (searched in PATH unless it holds a "/") with argument 0 = `name`, then `args`.
// Standard input is /dev/null; returns once the program has exited and its output has ended.
Outcome Run(const std::string& name, const std::vector<std::string>& args);

}  // namespace process
