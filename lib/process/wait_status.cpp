/*
 * Turns a raw waitpid status into the text for a failed child: a normal exit is tested first, then
 * a killing signal, whose number indexes a fixed table of names. Nothing here keeps state between
 * calls.
 */
#include "process/wait_status.h"

#include <sys/wait.h>

#include <array>
#include <string_view>

namespace process {

std::string SignalName(int signal_number) {
  // The index is the Linux signal number, so order matters: 9 gives "killed", 15 "terminated".
  // Entry 0 only fills the gap.
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Zero must not reach the empty first entry; it and numbers from 32 up get the numbered form.
  if (signal_number > 0 && static_cast<size_t>(signal_number) < kNames.size()) {
    return std::string(kNames[static_cast<size_t>(signal_number)]);
  }
  return "signal " + std::to_string(signal_number);
}

std::optional<std::string> FailureOf(int status) {
  // The exit code means something only after this test: status 256 (0x100) gives "exit status 1".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  // waitpid without WUNTRACED reports only ended processes; keep any other status visible.
  return "wait status " + std::to_string(status);
}

}  // namespace process
