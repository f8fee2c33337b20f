#include "agent/server/image_digest.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "digest/sha256.h"

namespace agent {
namespace {

constexpr std::string_view kKey = "sha256";
constexpr size_t kHexDigits = 64;

// What a key that names a hash or a checksum starts with, without its separators. Broad on
// purpose: refusing an odd fragment costs the caller a retry, ignoring a pin costs the check.
constexpr std::string_view kDigestNames[] = {
    "sha", "md", "blake", "xxh", "crc", "ripemd", "keccak", "whirlpool", "tiger", "sm3", "gost", "streebog",
    "k12", "murmur", "fnv", "adler", "siphash", "skein", "cksum", "hash", "digest", "checksum", "integrity",
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// `key` percent-decoded (a '%' not followed by two hexadecimal digits stays) and lower-cased.
std::string KeyName(std::string_view key) {
  std::string decoded;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '%' && i + 2 < key.size() && IsHexDigit(key[i + 1]) && IsHexDigit(key[i + 2])) {
      decoded += static_cast<char>(HexValue(key[i + 1]) * 16 + HexValue(key[i + 2]));
      i += 2;
    } else {
      decoded += key[i];
    }
  }
  return base::ToLower(decoded);
}

// Whether the key `name` (a KeyName) names a hash or a checksum, whatever separators people put
// inside algorithm names ('-', '_', '.', blanks).
bool NamesADigest(std::string_view name) {
  std::string bare;
  for (char c : name) {
    if (c != '-' && c != '_' && c != '.' && c != ' ') bare += c;
  }
  return std::ranges::any_of(kDigestNames, [&bare](std::string_view prefix) { return bare.starts_with(prefix); });
}

}  // namespace

std::expected<std::optional<std::string>, base::Error> WantedImageDigest(const std::string& url) {
  // The fragment starts at the first "#", as libcurl's parser reads it.
  const size_t hash = url.find('#');
  if (hash == std::string::npos) return std::nullopt;
  const std::string_view fragment = std::string_view(url).substr(hash + 1);
  std::optional<std::string> wanted;
  for (size_t start = 0; start <= fragment.size();) {
    const size_t end = std::min(fragment.find_first_of("&;#", start), fragment.size());
    const std::string_view parameter = fragment.substr(start, end - start);
    start = end + 1;
    const size_t equals = parameter.find('=');
    const std::string_view key = parameter.substr(0, equals);
    const std::string name = KeyName(key);
    if (name != kKey) {
      if (NamesADigest(name)) {
        return base::Fail("unsupported image digest " + base::QuoteText(key) + ": use sha256=<64 hexadecimal digits>");
      }
      continue;
    }
    if (wanted) return base::Fail("image digest given twice: use one sha256=<64 hexadecimal digits>");
    const std::string_view value = equals == std::string_view::npos ? "" : parameter.substr(equals + 1);
    if (value.size() != kHexDigits || !std::ranges::all_of(value, IsHexDigit)) {
      return base::Fail("invalid image digest " + base::QuoteText(value) + ": want 64 hexadecimal digits");
    }
    wanted = base::ToLower(value);
  }
  return wanted;
}

std::expected<void, base::Error> CheckImageDigest(const std::optional<digest::Sha256>& found, const std::string& want) {
  if (!found) return base::Fail("image digest: the download gave no digest");
  const std::string got = digest::HexText(*found);
  if (got != want) return base::Fail("image digest mismatch: want sha256:" + want + ", got sha256:" + got);
  return {};
}

}  // namespace agent
