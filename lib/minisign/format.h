// minisign's two text files: a public key and a detached signature, as `minisign -G` and
// `minisign -S` write them.
//
// A public key file is an untrusted comment line and the base64 of "Ed", the key id (8 bytes)
// and the Ed25519 key (32 bytes). A signature file is an untrusted comment line; the base64 of the
// algorithm ("ED": the signature is over the BLAKE2b-512 of the file; "Ed": over the file itself,
// minisign's legacy form), the key id and the signature (64 bytes); a trusted comment line; and
// the base64 of the global signature (64 bytes), the key's signature over the signature bytes
// followed by the trusted comment's text. Lines end in "\n" or "\r\n"; blank lines may follow the
// last. The key id is printed as minisign prints it: the 8 bytes read as a little-endian number,
// in upper-case hexadecimal digits without leading zeros.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "minisign/sodium.h"

namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  Ed25519PublicKey key{};
};

enum class Algorithm {
  kPrehashed,  // "ED": signs the BLAKE2b-512 of the file
  kLegacy,     // "Ed": signs the file itself
};

struct Signature {
  Algorithm algorithm = Algorithm::kPrehashed;
  KeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", as signed
  Ed25519Signature global_signature{};
};

// The key in the text of a public key file. Fails with what is wrong, as "<which line>: <what>"
// ("line 2: not the base64 of a minisign public key").
std::expected<PublicKey, base::Error> ParsePublicKey(std::string_view text);

// The signature in the text of a signature file. Fails with what is wrong, as for ParsePublicKey;
// an algorithm other than "ED" and "Ed" is one.
std::expected<Signature, base::Error> ParseSignature(std::string_view text);

// The key id as minisign prints it ("DC5CB18D9D0970F8", "F2F1D02D219E160").
std::string KeyIdText(const KeyId& id);

}  // namespace minisign
