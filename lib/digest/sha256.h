// SHA-256, with Nettle's implementation loaded only while something is being hashed.
//
// The daemon idles for days between updates, so it maps no hashing library while it waits: a
// hasher opens libnettle.so.8 with dlopen and closes it when it is destroyed, which unmaps it
// (Nettle, unlike OpenSSL's libcrypto, is not marked to stay loaded). Safe to use from several
// threads, each with hashers of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace digest {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 of the bytes given to Update, in order.
class Sha256Hasher {
 public:
  // Loads Nettle; fails with "load libnettle.so.8: <why>".
  static std::expected<Sha256Hasher, base::Error> Load();

  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void Update(std::span<const std::uint8_t> bytes);

  // The digest of everything given so far; the hasher then starts again from nothing.
  Sha256 Finish();

 private:
  struct State;
  explicit Sha256Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The SHA-256 of everything in the file at `path`, read once from start to end. Fails with
// "open <path>: <errno text>", "read <path>: <errno text>", or "load libnettle.so.8: <why>".
std::expected<Sha256, base::Error> Sha256OfFile(const std::string& path);

// The 64 lower-case hexadecimal digits of `digest`.
std::string HexText(const Sha256& digest);

}  // namespace digest
