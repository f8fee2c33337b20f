// Test entry point for binaries that link the restart: refuses to run on the machine itself.
#include <cstdio>

#include <gtest/gtest.h>

#include "pid_namespace.h"

int main(int argc, char** argv) {
  if (!InFreshPidNamespace()) {
    std::fprintf(stderr, "refusing to run: this test can restart the machine; run it under "
                         "'unshare --pid --fork --mount-proc'\n");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
