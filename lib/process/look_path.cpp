#include "process/look_path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "base/path.h"
#include "base/text.h"

namespace process {
namespace {

// True when `path` names something exec may run: no directory, some execute bit set.
bool IsExecutable(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

}  // namespace

std::expected<std::string, base::Error> LookPath(const std::string& name, std::string_view search_path) {
  if (name.find('/') != std::string::npos) return name;
  // An empty PATH names no directory at all, while ":" names the current directory twice.
  if (!search_path.empty()) {
    while (true) {
      const size_t colon = search_path.find(':');
      const std::string_view dir = search_path.substr(0, colon);
      const std::string candidate = base::JoinPath(dir.empty() ? "." : dir, name);
      if (IsExecutable(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      search_path.remove_prefix(colon + 1);
    }
  }
  return base::Fail("exec: " + base::QuoteText(name) + ": executable file not found in $PATH");
}

std::expected<std::string, base::Error> LookPath(const std::string& name) {
  const char* search_path = ::getenv("PATH");
  return LookPath(name, search_path ? search_path : "");
}

}  // namespace process
