#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/io.h"
#include "base/unique_fd.h"

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  // Never through a symbolic link: a fixture that links a real tool into its bin directory must
  // not overwrite the machine's own program when it later writes a fake of the same name.
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file || !base::WriteAll(file.get(), content) || ::fchmod(file.get(), mode) != 0) {
    std::fprintf(stderr, "test support: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    std::abort();
  }
  return path;
}
