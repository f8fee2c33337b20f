// SHA-256 of a file, with Nettle's implementation loaded only for the length of one call.
//
// The daemon idles for days between updates, so it maps no hashing library while it waits: each
// call opens libnettle.so.8 with dlopen and closes it before returning, which unmaps it (Nettle,
// unlike OpenSSL's libcrypto, is not marked to stay loaded). Safe to call from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"

namespace digest {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 of everything in the file at `path`, read once from start to end. Fails with
// "open <path>: <errno text>", "read <path>: <errno text>", or "load libnettle.so.8: <why>".
std::expected<Sha256, base::Error> Sha256OfFile(const std::string& path);

// The 64 lower-case hexadecimal digits of `digest`.
std::string HexText(const Sha256& digest);

}  // namespace digest
