// The trust bundle the daemon hands the download helper. SSL_CERT_FILE names a CA bundle that
// replaces the system's, SSL_CERT_DIR a directory of certificates that replaces the system's; the
// daemon is root and may keep either where only root reads (under /root, a 0700 directory, 0600
// files), while the helper runs as a user of its own. Certificates are public, so the daemon reads
// them itself, once per download, and the helper takes the bytes from its standard input
// (helper_input.h) instead of opening any of them.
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

// The bundle files the system trusts when SSL_CERT_FILE does not replace them.
inline constexpr const char* kSystemTrustBundle = "/etc/ssl/certs/ca-certificates.crt";

// The certificates of the trust directory `dir` (those OpenSSL looks up: named by the subject's
// hash, "." and a number), each read as ReadTrustBundle reads a file, in name order, one after
// the other; "" for a directory that does not exist (it holds nothing, as libcurl would find).
// Fails with ReadTrustBundle's text for a certificate, "open <dir>: <errno text>" for the
// directory, or "<dir> holds more than 8000000 bytes of certificates".
std::expected<std::string, base::Error> ReadTrustDirectory(const std::string& dir);

// What the helper is to trust, read here: nullopt when neither SSL_CERT_FILE nor SSL_CERT_DIR is
// set and non-empty (libcurl keeps the system's trust store). SSL_CERT_FILE's bundle as
// ReadTrustBundle reads it, failures prefixed "SSL_CERT_FILE: ". With SSL_CERT_DIR (its first entry:
// libcurl takes one directory), that bundle, or the system's at `system_bundle` when SSL_CERT_FILE
// is unset (none when it is missing), followed by the directory's certificates, failures prefixed
// "SSL_CERT_DIR: ".
std::expected<std::optional<std::string>, base::Error> TrustBundleFromEnvironment(
    const std::string& system_bundle = kSystemTrustBundle);

}  // namespace agent
