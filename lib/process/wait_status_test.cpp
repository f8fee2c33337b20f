/*
 * Checks the failure texts and signal names against tables of inputs. The statuses are put
 * together from the wait macros and signal numbers, so no child process is run and no core is
 * written.
 */
#include "process/wait_status.h"

#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace process {
namespace {

TEST(FailureOf, NamesExitsAndSignals) {
  struct Case {
    int status;
    std::optional<std::string> want;
  };
  // This is the bit that WCOREDUMP tests; combined with a signal number it gives the status of a
  // child that dumped core.
  const int core = WCOREFLAG;
  // W_EXITCODE puts the exit code in the second byte, so 7 becomes 0x700, while a bare signal
  // number is the status of a child killed without a core. Signals 34 and 64 lie past the name
  // table, hence the doubled word in "signal: signal 34".
  for (const Case& c : {
           Case{W_EXITCODE(0, 0), std::nullopt},
           Case{W_EXITCODE(1, 0), "exit status 1"},
           Case{W_EXITCODE(7, 0), "exit status 7"},
           Case{W_EXITCODE(255, 0), "exit status 255"},
           Case{SIGKILL, "signal: killed"},
           Case{SIGTERM, "signal: terminated"},
           Case{SIGHUP, "signal: hangup"},
           Case{SIGINT, "signal: interrupt"},
           Case{SIGPIPE, "signal: broken pipe"},
           Case{SIGSEGV | core, "signal: segmentation fault (core dumped)"},
           Case{SIGABRT | core, "signal: aborted (core dumped)"},
           Case{SIGQUIT | core, "signal: quit (core dumped)"},
           Case{SIGUSR1, "signal: user defined signal 1"},
           Case{SIGSYS, "signal: bad system call"},
           Case{34, "signal: signal 34"},
           Case{64, "signal: signal 64"},
       }) {
    // All rows share one expectation, so the trace tells which status failed.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(FailureOf(c.status), c.want);
  }
}

TEST(SignalName, CoversTheStandardSignals) {
  struct Case {
    int signal_number;
    const char* want;
  };
  // The last two rows hold the lower bound: 0 and -1 must not index the table.
  for (const Case& c : {
           Case{SIGQUIT, "quit"},
           Case{SIGILL, "illegal instruction"},
           Case{SIGTRAP, "trace/breakpoint trap"},
           Case{SIGBUS, "bus error"},
           Case{SIGFPE, "floating point exception"},
           Case{SIGUSR2, "user defined signal 2"},
           Case{SIGALRM, "alarm clock"},
           Case{SIGSTKFLT, "stack fault"},
           Case{SIGCHLD, "child exited"},
           Case{SIGXCPU, "CPU time limit exceeded"},
           Case{SIGXFSZ, "file size limit exceeded"},
           Case{SIGWINCH, "window changed"},
           Case{0, "signal 0"},
           Case{-1, "signal -1"},
       }) {
    SCOPED_TRACE(c.signal_number);
    EXPECT_EQ(SignalName(c.signal_number), c.want);
  }
}

}  // namespace
}  // namespace process
