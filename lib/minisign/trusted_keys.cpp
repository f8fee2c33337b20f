#include "minisign/trusted_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <expected>
#include <memory>

#include "base/error.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace minisign {
namespace {

constexpr std::string_view kSuffix = ".pub";

// The text of the key file at `path`, read only when it is a regular file of at most
// kMaxKeyFileBytes: a FIFO would block the read, a device never end it.
std::expected<std::string, base::Error> ReadKeyFile(const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return base::Fail(base::PathErrorText("open", path, errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return base::Fail(base::PathErrorText("stat", path, errno));
  if (!S_ISREG(status.st_mode)) return base::Fail(path + ": not a regular file");
  std::string text(kMaxKeyFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErrorText("read", path, errno));
    }
    got += static_cast<size_t>(n);
  }
  if (got > kMaxKeyFileBytes) return base::Fail(path + ": larger than " + std::to_string(kMaxKeyFileBytes) + " bytes");
  text.resize(got);
  return text;
}

// When `dir` is missing only because it, or a directory above it, is a symbolic link to nothing:
// why, naming the link and where it points. Such a link is something the operator put there, not
// the absence of keys.
std::optional<std::string> DanglingLinkOnTheWay(const std::string& dir) {
  std::string path = base::CleanPath(dir);
  while (true) {
    struct stat link_status {};
    struct stat target_status {};
    if (::lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode) &&
        ::stat(path.c_str(), &target_status) != 0 && errno == ENOENT) {
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
      target.resize(length > 0 ? static_cast<size_t>(length) : 0);
      return "open " + dir + ": " + path + " is a symbolic link to " + base::QuoteText(target) +
             ", which does not exist";
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    path.resize(slash);
  }
}

}  // namespace

TrustedKeys ReadTrustedKeys(const std::string& dir) {
  TrustedKeys found;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    // Only a path that is not there at all means "no keys": one that cannot be read may hold
    // some, and a link to nothing may be a key directory not mounted yet.
    const int error = errno;
    if (error != ENOENT) {
      found.required = true;
      found.skipped.push_back(base::PathErrorText("open", dir, error));
    } else if (std::optional<std::string> dangling = DanglingLinkOnTheWay(dir)) {
      found.required = true;
      found.skipped.push_back(std::move(*dangling));
    }
    return found;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) {
    found.required = true;
    found.skipped.push_back(base::PathErrorText("read", dir, errno));
  }
  std::ranges::sort(names);
  for (const std::string& name : names) {
    found.required = true;
    const std::string path = base::JoinPath(dir, name);
    auto text = ReadKeyFile(path);
    if (!text) {
      found.skipped.push_back(text.error().text);
      continue;
    }
    auto key = ParsePublicKey(*text);
    if (!key) {
      found.skipped.push_back(path + ": not a minisign public key: " + key.error().text);
      continue;
    }
    found.keys.push_back({path, *key});
  }
  return found;
}

std::vector<std::string> KeyIds(const TrustedKeys& keys) {
  std::vector<std::string> ids;
  for (const TrustedKey& key : keys.keys) {
    std::string id = KeyIdText(key.key.id);
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace minisign
