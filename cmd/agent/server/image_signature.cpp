/*
 * Decides whether an image was signed by one of the machine's keys, in two steps around the
 * download. CheckSignatureFile turns the fetched text and the trusted keys into a SignedBy, which
 * pins the one key that signed the trusted comment; CheckImageSignature later checks the image's
 * digest against that same key and signature. SignatureUrl and SignatureFetchError serve the fetch
 * before the first step. No state is kept here between calls, so the caller carries SignedBy from
 * one step to the next.
 */
#include "agent/server/image_signature.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/text.h"
#include "http/scheme.h"

namespace agent {
namespace {

constexpr std::string_view kSuffix = ".minisig";

// Views the characters as bytes without copying them, so the text must outlive the span.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

base::Error LibraryError(const base::Error& error) { return base::Error("image signature: " + error.text); }

// Whether `key` signed `signature`'s trusted comment: the global signature covers the signature
// bytes followed by the comment's text.
std::expected<bool, base::Error> SignsTheComment(const minisign::PublicKey& key, const minisign::Signature& signature) {
  // Built from a range, the string takes its length from the iterators, so zero bytes in the
  // signature do not cut it short.
  std::string signed_text(signature.signature.begin(), signature.signature.end());
  signed_text += signature.trusted_comment;
  return minisign::VerifyEd25519(key.key, Bytes(signed_text), signature.global_signature);
}

}  // namespace

std::string SignatureUrl(std::string_view image_url) {
  // The fragment starts at the first "#", as libcurl's parser reads it; the query at the first "?"
  // before it.
  const std::string_view url = image_url.substr(0, std::min(image_url.find('#'), image_url.size()));
  // A search that finds nothing gives npos, the largest size_t; min turns that into the end of the
  // text, here and below.
  const size_t query = std::min(url.find('?'), url.size());
  // The authority follows "scheme:" and its slashes and ends at the path (libcurl takes a
  // backslash for a slash there).
  const size_t scheme = http::SchemeOf(url).size();
  // In the header's example the scheme is 5 long, so the search starts at 6 and finds the
  // authority at 8, the path at 9 and the query at 15. With no slash after the host, the path
  // search is cut back to the query, and the two being equal marks a URL without a path.
  const size_t authority = std::min(url.find_first_not_of("/\\", scheme == 0 ? 0 : scheme + 1), query);
  const size_t path = std::min(url.find_first_of("/\\", authority), query);
  std::string out(url.substr(0, query));
  // Without the added slash the suffix would become part of the host name.
  out += path == query ? "/" + std::string(kSuffix) : std::string(kSuffix);
  out += url.substr(query);
  return out;
}

base::Error SignatureFetchError(const std::string& masked_url, const base::Error& cause) {
  const std::string prefix = "Get " + base::QuoteText(masked_url) + ": ";
  std::string_view text = cause.text;
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return base::Error("image signature: cannot fetch " + masked_url + ": " + std::string(text));
}

std::expected<SignedBy, base::Error> CheckSignatureFile(std::string_view text,
                                                        const std::vector<minisign::TrustedKey>& keys) {
  // Checked before parsing, which bounds the parser's input: 4096 bytes pass, 4097 do not.
  if (text.size() > kMaxSignatureBytes) {
    return base::Fail("image signature: malformed signature file: larger than " + std::to_string(kMaxSignatureBytes) +
                      " bytes");
  }
  auto signature = minisign::ParseSignature(text);
  if (!signature) return base::Fail("image signature: malformed signature file: " + signature.error().text);
  const std::string id = minisign::KeyIdText(signature->key_id);
  const auto same_id = [&](const minisign::TrustedKey& key) { return key.key.id == signature->key_id; };
  // Comes before the legacy check, so a legacy signature by an unknown key is reported as
  // untrusted.
  if (std::ranges::none_of(keys, same_id)) return base::Fail("image signature: key " + id + " is not trusted");
  if (signature->algorithm == minisign::Algorithm::kLegacy) {
    return base::Fail("image signature: key " + id +
                      " made a legacy signature (algorithm Ed), which would need the whole image in memory to check: "
                      "sign the image with a current minisign (minisign -S, without -l)");
  }
  // Two key files may carry one id; the one whose signature the comment carries is the signer.
  for (const minisign::TrustedKey& key : keys) {
    if (!same_id(key)) continue;
    auto signs = SignsTheComment(key.key, *signature);
    // A false result lets the search go on to another key with the same id; an error means the
    // check itself could not be made, and ends it.
    if (!signs) return std::unexpected(LibraryError(signs.error()));
    if (*signs) return SignedBy{key, std::move(*signature)};
  }
  return base::Fail("image signature: the trusted comment is not signed by key " + id);
}

std::expected<void, base::Error> CheckImageSignature(const SignedBy& signed_by,
                                                     const std::optional<minisign::Blake2b512>& found) {
  // A download without a digest is a failure, not an image that needs no check.
  if (!found) return base::Fail("image signature: the download gave no BLAKE2b-512 digest");
  auto verified = minisign::VerifyEd25519(signed_by.key.key.key, *found, signed_by.signature.signature);
  if (!verified) return std::unexpected(LibraryError(verified.error()));
  if (!*verified) {
    return base::Fail("image signature mismatch: the image is not what key " +
                      minisign::KeyIdText(signed_by.key.key.id) + " signed");
  }
  return {};
}

std::vector<std::string> TrustedKeysLog(const std::string& dir, const minisign::TrustedKeys& keys) {
  std::vector<std::string> lines;
  for (const std::string& skipped : keys.skipped) lines.push_back("trusted key skipped: " + skipped);
  // Skipped files are reported either way. When signatures are required, an empty id list gets its
  // own line, because updates are then refused rather than accepted unsigned.
  if (!keys.required) return lines;
  const std::vector<std::string> ids = minisign::KeyIds(keys);
  if (ids.empty()) {
    lines.push_back("image signatures required, but no key in " + dir + " can be used: every update is refused");
  } else {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
    lines.push_back("image signatures required: trusted keys " + list + " (" + dir + ")");
  }
  return lines;
}

}  // namespace agent
