// Descriptor redirects for tests: put another file in place of standard input or error for a
// scope, or collect what the code under test writes to standard error.
#pragma once

#include <string>

#include "base/unique_fd.h"

// Puts `replacement` in place of descriptor `target` until Restore() or the end of the scope.
class ScopedRedirect {
 public:
  ScopedRedirect(int replacement, int target);
  ~ScopedRedirect() { Restore(); }
  ScopedRedirect(const ScopedRedirect&) = delete;
  ScopedRedirect& operator=(const ScopedRedirect&) = delete;

  // Puts the original descriptor back; later calls do nothing.
  void Restore();

 private:
  int target_;
  base::UniqueFd saved_;
};

// Sends everything written to standard error into a private unnamed file until Stop().
class StderrCapture {
 public:
  StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns what was written meanwhile.
  std::string Stop();

 private:
  base::UniqueFd file_;
  ScopedRedirect redirect_;
};
