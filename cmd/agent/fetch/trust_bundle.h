// The trust bundle the daemon hands the download helper. SSL_CERT_FILE names a CA bundle that
// replaces the system's; the daemon is root and may keep it where only root reads (under /root,
// a 0700 directory, a 0600 file), while the helper runs as a user of its own. Certificates are
// public, so the daemon reads the file itself, once per download, and the helper takes the bytes
// from its standard input (helper_input.h) instead of opening the file.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"

namespace agent {

// The most a bundle may hold: libcurl takes no longer one from memory.
inline constexpr size_t kMaxTrustBundleBytes = 8000000;

// The bytes of the bundle at `path`, following links. Fails with "open <path>: <errno text>",
// "read <path>: <errno text>" (a directory: "is a directory"), "<path> is not a regular file"
// (a FIFO, a device), "<path> holds more than 8000000 bytes", or "<path> holds no PEM
// certificate" (an empty file, junk). What the certificates say is libcurl's to judge.
std::expected<std::string, base::Error> ReadTrustBundle(const std::string& path);

// SSL_CERT_FILE's bundle as ReadTrustBundle reads it, its failures prefixed "SSL_CERT_FILE: ";
// nullopt when the variable is unset or empty, when libcurl keeps the system's trust store.
std::expected<std::optional<std::string>, base::Error> TrustBundleFromEnvironment();

}  // namespace agent
