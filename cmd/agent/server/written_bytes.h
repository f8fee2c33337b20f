// How far a running program has written a file, read from the outside: the position of the
// program's descriptor open on that file, from /proc/<pid>/fdinfo. So dd's progress is known
// while its arguments stay exactly as they are.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace agent {

// The file position of the first descriptor of process `pid` that is open on the file at
// `target` (the same device and inode); nullopt when there is none or it cannot be read (the
// process has ended, or /proc is not there). `proc` is where the process file system is mounted.
std::optional<uint64_t> WrittenBytes(pid_t pid, const std::string& target, const std::string& proc = "/proc");

}  // namespace agent
