// Guards for tests that link code able to restart the machine.
#pragma once

// True when this process is the first process (pid 1) of a PID namespace that is not the
// machine's own, as `unshare --pid --fork` makes it: there a restart only ends that namespace.
bool InFreshPidNamespace();
