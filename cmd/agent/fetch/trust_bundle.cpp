#include "agent/fetch/trust_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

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

std::expected<std::optional<std::string>, base::Error> TrustBundleFromEnvironment() {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  auto bundle = ReadTrustBundle(path);
  if (!bundle) return base::Fail("SSL_CERT_FILE: " + bundle.error().text);
  return std::optional<std::string>(std::move(*bundle));
}

}  // namespace agent
