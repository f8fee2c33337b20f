// The two primitives minisign signatures need, BLAKE2b-512 and Ed25519 verification, from
// libsodium loaded only while they run.
//
// The daemon idles for days between updates, so it maps no cryptographic library while it waits:
// as the SHA-256 hasher does with Nettle (digest/sha256.h), each hasher and each verification
// opens libsodium.so.23 with dlopen and closes it when done, which unmaps it (libsodium is not
// marked to stay loaded). Safe to use from several threads, each with hashers of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/error.h"

namespace minisign {

using Blake2b512 = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The unkeyed BLAKE2b-512 of the bytes given to Update, in order: what minisign signs of a file.
class Blake2b512Hasher {
 public:
  // Loads libsodium; fails with "load libsodium.so.23: <why>".
  static std::expected<Blake2b512Hasher, base::Error> Load();

  Blake2b512Hasher(Blake2b512Hasher&&) noexcept;
  Blake2b512Hasher& operator=(Blake2b512Hasher&&) noexcept;
  ~Blake2b512Hasher();

  void Update(std::span<const std::uint8_t> bytes);

  // The digest of everything given so far; the hasher then starts again from nothing.
  Blake2b512 Finish();

 private:
  struct State;
  explicit Blake2b512Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether `signature` is the Ed25519 signature of `message` by `key`. Fails only when libsodium
// cannot be loaded: "load libsodium.so.23: <why>".
std::expected<bool, base::Error> VerifyEd25519(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                                               const Ed25519Signature& signature);

}  // namespace minisign
