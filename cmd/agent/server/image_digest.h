// The image digest an image URL may carry in its fragment, "#sha256=<64 hexadecimal digits>",
// and its check against the downloaded file. The fragment never reaches the server (libcurl
// drops it); the digest checked is the one the daemon computed itself over every byte it wrote
// into the file that dd is given next (see agent/fetch/hashing_copier.h).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "digest/sha256.h"

namespace agent {

// The digest `url` asks for, in lower case; nullopt when its fragment is not "sha256=..." or it
// has none. A "sha256=" fragment whose value is not 64 hexadecimal digits (either case) fails
// with `invalid image digest "<value>": want 64 hexadecimal digits`.
std::expected<std::optional<std::string>, base::Error> WantedImageDigest(const std::string& url);

// Compares the SHA-256 the download `found` with `want` (64 lower-case hexadecimal digits). A
// difference fails with "image digest mismatch: want sha256:<want>, got sha256:<found>"; no
// digest at all, with "image digest: the download gave no digest".
std::expected<void, base::Error> CheckImageDigest(const std::optional<digest::Sha256>& found, const std::string& want);

}  // namespace agent
