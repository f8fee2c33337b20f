// Stopping, from another thread, a program that process::Run follows, with everything it started.
//
// A program run with a Stopper leads a process group of its own, and Stop kills (SIGKILL) that
// group as a whole: the program, its children and theirs, unless one of them left the group
// (setsid, setpgid). Stop is for good: a program started under the same Stopper afterwards is
// killed as it starts, and Run starts none once it sees the Stopper stopped. Thread-safe.
#pragma once

#include <sys/types.h>

#include <mutex>

namespace process {

class Stopper {
 public:
  Stopper() = default;
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Kills the process group of the program running under this stopper, if any, and every one
  // started under it from now on.
  void Stop();

  // True once Stop was called.
  bool stopped() const;

  // For the runner: the program that leads `group` runs under this stopper; its leader has not
  // been reaped, so the group's id names nothing else. Kills the group at once when stopped.
  void Attach(pid_t group);
  // For the runner: the group is no longer this stopper's to kill (its leader is about to be
  // reaped).
  void Detach();

 private:
  mutable std::mutex mu_;
  pid_t group_ = 0;       // guarded by mu_; 0 while no program runs
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace process
