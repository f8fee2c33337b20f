#include "digest/sha256.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"

namespace digest {
namespace {

constexpr const char* kLibrary = "libnettle.so.8";
// Large enough that the system calls cost little next to the hashing, small enough to stay out of
// the daemon's peak memory.
constexpr size_t kChunk = 128 * 1024;

struct LibraryCloser {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// Nettle's three SHA-256 calls, found in a library this scope has loaded.
struct Sha256Calls {
  decltype(&sha256_init) init;
  decltype(&sha256_update) update;
  decltype(&sha256_digest) finish;
};

template <typename Function>
bool Find(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  return out != nullptr;
}

std::expected<Sha256Calls, base::Error> FindCalls(void* library) {
  Sha256Calls calls{};
  if (!Find(library, "nettle_sha256_init", calls.init) || !Find(library, "nettle_sha256_update", calls.update) ||
      !Find(library, "nettle_sha256_digest", calls.finish)) {
    return base::Fail(std::string("load ") + kLibrary + ": " + ::dlerror());
  }
  return calls;
}

}  // namespace

std::expected<Sha256, base::Error> Sha256OfFile(const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return base::Fail(base::PathErrorText("open", path, errno));

  Library library(::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL));
  if (!library) return base::Fail(std::string("load ") + kLibrary + ": " + ::dlerror());
  auto calls = FindCalls(library.get());
  if (!calls) return std::unexpected(calls.error());

  sha256_ctx context{};
  calls->init(&context);
  std::vector<std::uint8_t> chunk(kChunk);
  while (true) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErrorText("read", path, errno));
    }
    calls->update(&context, static_cast<size_t>(n), chunk.data());
  }
  Sha256 digest{};
  calls->finish(&context, digest.size(), digest.data());
  return digest;
}

std::string HexText(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace digest
