// Whole-file reads and writes for tests that prepare or inspect files.
#pragma once

#include <sys/types.h>

#include <string>

// The whole content of the file at `path`; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// True when `path` names an existing file (a symlink by what it points at).
bool Exists(const std::string& path);

// Replaces the file at `path` with `content` and gives it `mode`, then returns `path`, so a test
// can write a fake tool where it names it. Aborts the test program when the file cannot be made
// (a symbolic link at `path` included, which is never followed): every later check would test the
// wrong thing.
std::string WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
