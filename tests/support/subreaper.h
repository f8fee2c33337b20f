// Makes the test process the parent of its orphaned descendants for a scope, so that a test can
// wait for a grandchild by pid and tell how it ended (a killed program's children, for one).
#pragma once

#include <sys/prctl.h>

#include <cstdlib>

class ScopedSubreaper {
 public:
  // Aborts the test program when the kernel refuses: every later wait would test the wrong thing.
  ScopedSubreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::abort();
  }
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
};
