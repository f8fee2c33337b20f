#include "agent/server/image_digest.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "digest/sha256.h"

namespace agent {
namespace {

constexpr std::string_view kPrefix = "sha256=";
constexpr size_t kHexDigits = 64;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<std::optional<std::string>, base::Error> WantedImageDigest(const std::string& url) {
  // The fragment starts at the first "#", as libcurl's parser reads it.
  const size_t hash = url.find('#');
  if (hash == std::string::npos) return std::nullopt;
  const std::string_view fragment = std::string_view(url).substr(hash + 1);
  if (!fragment.starts_with(kPrefix)) return std::nullopt;
  const std::string_view value = fragment.substr(kPrefix.size());
  if (value.size() != kHexDigits || !std::ranges::all_of(value, IsHexDigit)) {
    return base::Fail("invalid image digest " + base::QuoteText(value) + ": want 64 hexadecimal digits");
  }
  return base::ToLower(value);
}

std::expected<void, base::Error> CheckImageDigest(const std::optional<digest::Sha256>& found, const std::string& want) {
  if (!found) return base::Fail("image digest: the download gave no digest");
  const std::string got = digest::HexText(*found);
  if (got != want) return base::Fail("image digest mismatch: want sha256:" + want + ", got sha256:" + got);
  return {};
}

}  // namespace agent
