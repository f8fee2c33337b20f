// The image digest an image URL may carry in its fragment, "#sha256=<64 hexadecimal digits>",
// and its check against the downloaded file. The fragment never reaches the server (libcurl
// drops it); the digest checked is the one the daemon computed itself over every byte it wrote
// into the file that dd is given next (see agent/fetch/hashing_copier.h).
//
// A pinned digest must never be lost to its spelling: the fragment is read as parameters
// separated by '&', ';' or '#', each "key=value" (or a bare key). A key is compared after
// percent-decoding and lower-casing, so "SHA256" and "sha%32%35%36" pin the digest as "sha256"
// does. A key that names any other hash or checksum ("sha-256", "sha512", "md5", "blake2b",
// "digest", ...) is refused rather than ignored, since the caller meant to pin something. Every
// other fragment is ignored, as before.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "digest/sha256.h"

namespace agent {

// The digest `url` asks for, in lower case; nullopt when its fragment pins none or it has none.
// Fails with `invalid image digest "<value>": want 64 hexadecimal digits` for a sha256 key whose
// value is not 64 hexadecimal digits (either case), `unsupported image digest "<key>": use
// sha256=<64 hexadecimal digits>` for a key that names another algorithm, and `image digest
// given twice: use one sha256=<64 hexadecimal digits>` for a second sha256 key.
std::expected<std::optional<std::string>, base::Error> WantedImageDigest(const std::string& url);

// Compares the SHA-256 the download `found` with `want` (64 lower-case hexadecimal digits). A
// difference fails with "image digest mismatch: want sha256:<want>, got sha256:<found>"; no
// digest at all, with "image digest: the download gave no digest".
std::expected<void, base::Error> CheckImageDigest(const std::optional<digest::Sha256>& found, const std::string& want);

}  // namespace agent
