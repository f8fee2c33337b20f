/*
 * Computes SHA-256 through Nettle functions looked up at run time. Load opens the library, finds
 * its calls and keeps them with the hash context in one State; Update feeds that context and
 * Finish takes the digest from it. Nettle's header serves only for types, so nothing here needs
 * linking against the library. Sha256OfFile drives a hasher over a file chunk by chunk.
 */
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

// The number is the library's ABI version. The context's layout and the call signatures come from
// the header at build time, so the two must match.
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
  // The header's short names, such as sha256_init, are macros for these prefixed symbols, and
  // dlsym knows only the symbols.
  if (!Find(library, "nettle_sha256_init", calls.init) || !Find(library, "nettle_sha256_update", calls.update) ||
      !Find(library, "nettle_sha256_digest", calls.finish)) {
    return base::Fail(std::string("load ") + kLibrary + ": " + ::dlerror());
  }
  return calls;
}

}  // namespace

// The pointers in `calls` are valid only while `library` is open, so they live and move together.
struct Sha256Hasher::State {
  Library library;
  Sha256Calls calls;
  sha256_ctx context;
};

Sha256Hasher::Sha256Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because destroying a State needs its full type. A moved-from hasher has no State,
// so Update and Finish must not be called on it.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

std::expected<Sha256Hasher, base::Error> Sha256Hasher::Load() {
  Library library(::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL));
  if (!library) return base::Fail(std::string("load ") + kLibrary + ": " + ::dlerror());
  auto calls = FindCalls(library.get());
  if (!calls) return std::unexpected(calls.error());
  // Until this move the local `library` owns the handle, so the early return above closes it.
  auto state = std::make_unique<State>(State{std::move(library), *calls, {}});
  state->calls.init(&state->context);
  return Sha256Hasher(std::move(state));
}

void Sha256Hasher::Update(std::span<const std::uint8_t> bytes) {
  state_->calls.update(&state_->context, bytes.size(), bytes.data());
}

Sha256 Sha256Hasher::Finish() {
  Sha256 digest{};
  // Nettle's digest call also resets the context, which is why no init follows.
  state_->calls.finish(&state_->context, digest.size(), digest.data());
  return digest;
}

std::expected<Sha256, base::Error> Sha256OfFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link only as the last part of the path; links among its
  // directories are still followed.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return base::Fail(base::PathErrorText("open", path, errno));
  auto hasher = Sha256Hasher::Load();
  if (!hasher) return std::unexpected(hasher.error());

  std::vector<std::uint8_t> chunk(kChunk);
  while (true) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErrorText("read", path, errno));
    }
    // A read may return less than a full chunk, and what lies past n is left from earlier reads.
    hasher->Update(std::span(chunk.data(), static_cast<size_t>(n)));
  }
  return hasher->Finish();
}

std::string HexText(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // High half first: 0xba gives 'b', then 'a'.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace digest
