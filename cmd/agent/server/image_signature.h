// Signed images: with a trusted key on the machine (minisign/trusted_keys.h), every update must
// carry a minisign signature by one of them, in the file minisign writes beside the image.
//
// The signature is fetched first and checked as far as it can be without the image: its key must
// be trusted, its form the prehashed one ("ED"; the legacy "Ed" signs the whole file, which would
// have to be held in memory), and its trusted comment signed by that key. The image is then
// downloaded, the daemon computing its BLAKE2b-512 over every byte it writes into the file
// (agent/fetch/hashing_copier.h), and last the key's signature is checked over that digest. Every
// refusal reads "image signature...", naming the cause and the key id as minisign prints it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "minisign/format.h"
#include "minisign/sodium.h"
#include "minisign/trusted_keys.h"

namespace agent {

// A signature file larger than this is malformed.
inline constexpr size_t kMaxSignatureBytes = 4096;

// The URL of the signature of the image at `image_url`: ".minisig" appended to its path, its query
// kept after it and its fragment dropped ("https://h/a.img?x=1#sha256=..." gives
// "https://h/a.img.minisig?x=1"). A URL with no path gets "/.minisig".
std::string SignatureUrl(std::string_view image_url);

// "image signature: cannot fetch <masked_url>: <cause>", the cause without the `Get "<masked_url>": `
// the download's texts start with.
base::Error SignatureFetchError(const std::string& masked_url, const base::Error& cause);

// A signature checked as far as it can be before the image is there.
struct SignedBy {
  minisign::TrustedKey key;
  minisign::Signature signature;
};

// Checks the signature file `text` (at most kMaxSignatureBytes + 1 bytes, as fetched) against
// `keys`. Fails with "image signature: malformed signature file: <what>", "image signature: key
// <ID> is not trusted", "image signature: key <ID> made a legacy signature ...: sign the image with
// a current minisign (minisign -S, without -l)", "image signature: the trusted comment is not
// signed by key <ID>", or "image signature: load libsodium.so.23: <why>".
std::expected<SignedBy, base::Error> CheckSignatureFile(std::string_view text,
                                                        const std::vector<minisign::TrustedKey>& keys);

// Checks the BLAKE2b-512 the download `found` against what `signed_by` signed. Fails with "image
// signature mismatch: the image is not what key <ID> signed", "image signature: the download gave
// no BLAKE2b-512 digest", or the library's text as CheckSignatureFile does.
std::expected<void, base::Error> CheckImageSignature(const SignedBy& signed_by,
                                                     const std::optional<minisign::Blake2b512>& found);

// What the daemon logs at start of the keys it read from `dir`: a line per skipped key file, then
// whether images must be signed and by which keys. Nothing when there is no key file at all.
std::vector<std::string> TrustedKeysLog(const std::string& dir, const minisign::TrustedKeys& keys);

}  // namespace agent
