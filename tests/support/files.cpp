#include "support/files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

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
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    if (!file) {
      std::fprintf(stderr, "test support: cannot write %s\n", path.c_str());
      std::abort();
    }
  }
  if (::chmod(path.c_str(), mode) != 0) {
    std::fprintf(stderr, "test support: cannot chmod %s\n", path.c_str());
    std::abort();
  }
  return path;
}
