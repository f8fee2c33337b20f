/*
 * Opens libsodium at run time, looks its functions up by name and puts them behind a hasher object
 * and a one-call signature check. Both go through OpenSodium, which returns a handle that closes
 * the library when destroyed, so a function pointer found through it must not be called after
 * that. A hasher keeps handle, pointers and hash context together in its State, while
 * VerifyEd25519 holds its handle for a single call.
 */
#include "minisign/sodium.h"

#include <dlfcn.h>
#include <sodium.h>

#include <string>

namespace minisign {
namespace {

constexpr const char* kLibrary = "libsodium.so.23";

struct LibraryCloser {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

template <typename Function>
bool Find(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  return out != nullptr;
}

base::Error LoadError() {
  const char* why = ::dlerror();
  return base::Error(std::string("load ") + kLibrary + ": " + (why != nullptr ? why : "unknown error"));
}

// Opens libsodium and initialises it: sodium_init picks the fastest implementation this processor
// runs, and must come before any other call.
std::expected<Library, base::Error> OpenSodium() {
  Library library(::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL));
  if (!library) return std::unexpected(LoadError());
  decltype(&sodium_init) init = nullptr;
  // The error text is built before `library` is destroyed, so dlerror still tells of the failed
  // lookup and not of the dlclose that follows.
  if (!Find(library.get(), "sodium_init", init)) return std::unexpected(LoadError());
  // sodium_init returns 1 when it has run before, as when another hasher holds the library open,
  // so only a negative result is a failure.
  if (init() < 0) return base::Fail(std::string("load ") + kLibrary + ": sodium_init failed");
  return library;
}

}  // namespace

struct Blake2b512Hasher::State {
  Library library;
  decltype(&crypto_generichash_init) init;
  decltype(&crypto_generichash_update) update;
  decltype(&crypto_generichash_final) finish;
  crypto_generichash_state context;

  void Start() { init(&context, nullptr, 0, std::tuple_size_v<Blake2b512>); }
};

Blake2b512Hasher::Blake2b512Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from hasher has
// a null state_ and must not be given Update or Finish.
Blake2b512Hasher::Blake2b512Hasher(Blake2b512Hasher&&) noexcept = default;
Blake2b512Hasher& Blake2b512Hasher::operator=(Blake2b512Hasher&&) noexcept = default;
Blake2b512Hasher::~Blake2b512Hasher() = default;

std::expected<Blake2b512Hasher, base::Error> Blake2b512Hasher::Load() {
  auto library = OpenSodium();
  if (!library) return std::unexpected(library.error());
  auto state = std::make_unique<State>();
  // The chain stops at the first name not found, so LoadError reports that one.
  if (!Find(library->get(), "crypto_generichash_init", state->init) ||
      !Find(library->get(), "crypto_generichash_update", state->update) ||
      !Find(library->get(), "crypto_generichash_final", state->finish)) {
    return std::unexpected(LoadError());
  }
  state->library = std::move(*library);
  state->Start();
  return Blake2b512Hasher(std::move(state));
}

void Blake2b512Hasher::Update(std::span<const std::uint8_t> bytes) {
  state_->update(&state_->context, bytes.data(), bytes.size());
}

Blake2b512 Blake2b512Hasher::Finish() {
  Blake2b512 digest{};
  state_->finish(&state_->context, digest.data(), digest.size());
  // A finalised context takes no more input until it is initialised again.
  state_->Start();
  return digest;
}

std::expected<bool, base::Error> VerifyEd25519(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                                               const Ed25519Signature& signature) {
  auto library = OpenSodium();
  if (!library) return std::unexpected(library.error());
  decltype(&crypto_sign_verify_detached) verify = nullptr;
  if (!Find(library->get(), "crypto_sign_verify_detached", verify)) return std::unexpected(LoadError());
  // libsodium returns 0 for a valid signature; a mismatch is the answer false, not an error.
  return verify(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace minisign
