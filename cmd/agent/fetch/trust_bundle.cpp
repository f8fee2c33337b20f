#include "agent/fetch/trust_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace agent {
namespace {

// Whether `bundle` holds a PEM certificate block ("-----BEGIN CERTIFICATE-----", or its TRUSTED and
// X509 forms): the only form libcurl takes a bundle in. What the blocks hold is libcurl's to judge.
bool HoldsPemCertificate(std::string_view bundle) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "CERTIFICATE-----";
  for (size_t at = bundle.find(kBegin); at != std::string_view::npos; at = bundle.find(kBegin, at + 1)) {
    const size_t line_end = std::min(bundle.find('\n', at), bundle.size());
    if (std::string_view line = base::Trim(bundle.substr(at, line_end - at)); line.ends_with(kEnd)) return true;
  }
  return false;
}

// True for the names OpenSSL looks certificates up by in a trust directory: the subject's hash in
// eight hexadecimal digits, ".", and a number.
bool IsHashedCertificateName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit);
}

// `bundle` with `more` after it, on a line of its own.
void Append(std::string& bundle, const std::string& more) {
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += more;
}

}  // namespace

std::expected<std::string, base::Error> ReadTrustBundle(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the bundle's place must not hold the update while it waits for a writer.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return base::Fail(base::PathErrorText("open", path, errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return base::Fail(base::PathErrorText("stat", path, errno));
  if (S_ISDIR(status.st_mode)) return base::Fail(base::PathErrorText("read", path, EISDIR));
  if (!S_ISREG(status.st_mode)) return base::Fail(path + " is not a regular file");
  const std::string too_large = path + " holds more than " + std::to_string(kMaxTrustBundleBytes) + " bytes";
  if (static_cast<uint64_t>(status.st_size) > kMaxTrustBundleBytes) return base::Fail(too_large);
  std::string bundle;
  if (auto read = base::ReadAll(file.get(), bundle); !read) return base::Fail(base::PathErrorText("read", path, read.error()));
  // It may have grown since it was measured.
  if (bundle.size() > kMaxTrustBundleBytes) return base::Fail(too_large);
  // libcurl would say only "error importing CA certificate blob", and only for https.
  if (!HoldsPemCertificate(bundle)) return base::Fail(path + " holds no PEM certificate");
  return bundle;
}

std::expected<std::string, base::Error> ReadTrustDirectory(const std::string& dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::PathErrorText("open", dir, errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (IsHashedCertificateName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  std::ranges::sort(names);
  std::string certificates;
  for (const std::string& name : names) {
    auto certificate = ReadTrustBundle(dir + "/" + name);
    if (!certificate) return std::unexpected(certificate.error());
    Append(certificates, *certificate);
    if (certificates.size() > kMaxTrustBundleBytes) {
      return base::Fail(dir + " holds more than " + std::to_string(kMaxTrustBundleBytes) + " bytes of certificates");
    }
  }
  return certificates;
}

std::expected<std::optional<std::string>, base::Error> TrustBundleFromEnvironment(const std::string& system_bundle) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  const bool has_file = file != nullptr && file[0] != '\0';
  const bool has_dir = dirs != nullptr && dirs[0] != '\0';
  if (!has_file && !has_dir) return std::nullopt;
  std::string bundle;
  if (has_file) {
    auto read = ReadTrustBundle(file);
    if (!read) return base::Fail("SSL_CERT_FILE: " + read.error().text);
    bundle = std::move(*read);
  }
  if (!has_dir) return std::optional<std::string>(std::move(bundle));
  // The bundle handed over stands in for the system's file too: keep what it would have given.
  if (!has_file) {
    auto system = ReadTrustBundle(system_bundle);
    if (system) bundle = std::move(*system);
  }
  const std::string list = dirs;
  auto certificates = ReadTrustDirectory(list.substr(0, list.find(':')));
  if (!certificates) return base::Fail("SSL_CERT_DIR: " + certificates.error().text);
  Append(bundle, *certificates);
  if (bundle.size() > kMaxTrustBundleBytes) {
    return base::Fail("SSL_CERT_DIR: the certificates and the bundle hold more than " +
                      std::to_string(kMaxTrustBundleBytes) + " bytes");
  }
  return std::optional<std::string>(std::move(bundle));
}

}  // namespace agent
