// Parses arbitrary text as the client does (scheme, parts, Referer form, Location resolution) and
// masks its password. The input is "<url>" or "<url>\n<Location value>".
//
// The masking property: whatever libcurl's URL parser takes as the password when a transfer is
// made with the URL (a missing scheme guessed, any scheme) must not appear in RedactPassword's
// output. To be sure a finding is a real leak, it is checked only for a password of 3 bytes or
// more that occurs once in the input (so the output cannot hold it by copying another part) and has
// no '*' (so it cannot arise around the "***" mask; the mask keeps the other bytes in order). An
// empty password is not a secret.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/curl_handles.h"
#include "http/redact.h"
#include "http/scheme.h"
#include "http/url.h"
#include "support/curl_user_info.h"

namespace {

void Require(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

size_t Occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void CheckMasked(const std::string& url) {
  const std::string shown = http::RedactPassword(url);
  const std::optional<http::UserInfo> info = http::testing::CurlRequestUserInfo(url);
  const std::string password = info ? info->password.value_or("") : "";
  if (password.size() < 3 || password.find('*') != std::string::npos || Occurrences(url, password) != 1) return;
  Require(shown.find(password) == std::string::npos, "password shown", url + " -> " + shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string url(input.substr(0, newline));
  CheckMasked(url);

  const std::string scheme = http::SchemeOf(url);
  for (size_t i = 0; i < scheme.size(); ++i) {
    Require(std::tolower(static_cast<unsigned char>(url[i])) == scheme[i], "scheme not the prefix", url);
  }
  Require(scheme.empty() || url[scheme.size()] == ':', "scheme not followed by ':'", url);
  if (auto parts = http::SplitUrl(url)) {
    Require(!parts->host.empty() && parts->port >= 0 && parts->port <= 65535, "bad parts", url);
  }
  // The Referer form carries no credentials at all.
  const std::string referer = http::RefererForm(url);
  Require(http::testing::CurlPassword(referer, CURLU_NON_SUPPORT_SCHEME).empty(), "password in Referer",
          url + " -> " + referer);

  if (newline == std::string_view::npos) return 0;
  const std::string location(input.substr(newline + 1));
  if (auto next = http::ResolveReference(url, location)) CheckMasked(*next);
  return 0;
}
