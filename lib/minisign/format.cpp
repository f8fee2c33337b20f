/*
 * Turns the text of a public key or signature file into fixed-size structs, and a key id into its
 * printed form. Both parsers split the text into lines, check the first, then decode the second to
 * an exact byte count before slicing it at fixed offsets. That length check is what makes the
 * later unchecked copies stay in bounds. Parsing stops at the first problem and names its line; no
 * signature is verified here.
 */
#include "minisign/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashed = "ED";
constexpr std::string_view kLegacy = "Ed";
constexpr size_t kAlgorithmBytes = 2;
// 2 + 8 + 32 = 42 bytes; a signature line holds 2 + 8 + 64 = 74.
constexpr size_t kKeyBytes = kAlgorithmBytes + sizeof(KeyId) + sizeof(Ed25519PublicKey);
constexpr size_t kSignatureBytes = kAlgorithmBytes + sizeof(KeyId) + sizeof(Ed25519Signature);

// The lines of `text` without their "\n" or "\r\n"; blank lines at the end are dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into the caller's text, so they must not outlive it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines in the middle are kept so that an index still matches the file's line number:
    // "a\r\n\nb\n\n" gives "a", "", "b".
    lines.push_back(line);
    // A last line without "\n" has end == text.size(), so end + 1 would remove more than is left,
    // which is undefined for a string_view.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

base::Error LineError(size_t number, const std::string& what) {
  return base::Error("line " + std::to_string(number) + ": " + what);
}

// The bytes of line `number`, which must be the base64 of `size` bytes (`what` names them).
std::expected<std::string, base::Error> DecodeLine(const std::vector<std::string_view>& lines, size_t number,
                                                   size_t size, const std::string& what) {
  // Line numbers count from 1, as in the messages, hence the index number - 1 below.
  if (lines.size() < number) return std::unexpected(LineError(number, "missing (want " + what + ")"));
  std::optional<std::string> bytes = base::DecodeBase64(lines[number - 1]);
  if (!bytes || bytes->size() != size) return std::unexpected(LineError(number, "not the base64 of " + what));
  return *bytes;
}

// Reads exactly N bytes whatever the length of `bytes`, so the caller must pass at least that
// many; extra bytes are ignored.
template <size_t N>
void Copy(std::string_view bytes, std::array<std::uint8_t, N>& out) {
  std::memcpy(out.data(), bytes.data(), N);
}

// Line 1, which minisign always writes as an untrusted comment.
std::expected<void, base::Error> CheckUntrustedComment(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return std::unexpected(LineError(1, "missing (the file is empty)"));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(LineError(1, "does not start with \"untrusted comment: \""));
  return {};
}

}  // namespace

std::expected<PublicKey, base::Error> ParsePublicKey(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  if (auto comment = CheckUntrustedComment(lines); !comment) return std::unexpected(comment.error());
  auto bytes = DecodeLine(lines, 2, kKeyBytes, "a minisign public key");
  if (!bytes) return std::unexpected(bytes.error());
  if (lines.size() > 2) return std::unexpected(LineError(3, "unexpected (a public key file has 2 lines)"));
  // Points into `bytes`, which has to stay alive until the copies are done.
  const std::string_view view = *bytes;
  if (view.substr(0, kAlgorithmBytes) != kKeyAlgorithm) {
    return std::unexpected(LineError(2, "not an Ed25519 key (algorithm " + base::QuoteText(view.substr(0, 2)) + ")"));
  }
  PublicKey key;
  Copy(view.substr(kAlgorithmBytes), key.id);
  // The key starts at offset 2 + 8 = 10 and takes the remaining 32 bytes.
  Copy(view.substr(kAlgorithmBytes + key.id.size()), key.key);
  return key;
}

std::expected<Signature, base::Error> ParseSignature(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  if (auto comment = CheckUntrustedComment(lines); !comment) return std::unexpected(comment.error());
  auto bytes = DecodeLine(lines, 2, kSignatureBytes, "a minisign signature");
  if (!bytes) return std::unexpected(bytes.error());
  Signature signature;
  const std::string_view view = *bytes;
  const std::string_view algorithm = view.substr(0, kAlgorithmBytes);
  // The two algorithms differ only in the case of the second letter, so this comparison must stay
  // case-sensitive.
  if (algorithm == kPrehashed) {
    signature.algorithm = Algorithm::kPrehashed;
  } else if (algorithm == kLegacy) {
    signature.algorithm = Algorithm::kLegacy;
  } else {
    return std::unexpected(LineError(2, "unknown signature algorithm (want \"ED\")"));
  }
  Copy(view.substr(kAlgorithmBytes), signature.key_id);
  Copy(view.substr(kAlgorithmBytes + signature.key_id.size()), signature.signature);
  if (lines.size() < 3 || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(LineError(3, "does not start with \"trusted comment: \""));
  }
  // Copied into a string of its own because the line is only a view of the input.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = DecodeLine(lines, 4, sizeof(Ed25519Signature), "a trusted comment signature");
  if (!global) return std::unexpected(global.error());
  if (lines.size() > 4) return std::unexpected(LineError(5, "unexpected (a signature file has 4 lines)"));
  Copy(*global, signature.global_signature);
  return signature;
}

std::string KeyIdText(const KeyId& id) {
  // Little-endian: the last byte is the most significant.
  std::uint64_t number = 0;
  // Bytes F8 70 09 9D 8D B1 5C DC are taken from DC backwards and print as DC5CB18D9D0970F8.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) number = (number << 8) | *byte;
  // As minisign's "%" PRIX64: no leading zeros.
  char text[17];
  // 64 bits need at most 16 digits, plus the terminating NUL.
  std::snprintf(text, sizeof text, "%" PRIX64, number);
  return text;
}

}  // namespace minisign
