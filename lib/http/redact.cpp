#include "http/redact.h"

#include <strings.h>

#include <optional>

#include "base/text.h"
#include "http/scheme.h"
#include "http/user_info.h"

namespace http {
namespace {

constexpr std::string_view kMask = "***";

// The lexical rule: in "scheme://user:password@host" the text between the first ':' and the
// last '@' of the authority is the password. It masks what libcurl would not fetch, so a mistyped
// URL (leading blanks, extra or back slashes) still shows no password.
std::string MaskAuthority(std::string_view url) {
  const size_t lead = std::min(url.find_first_not_of(base::kSpaces), url.size());
  const std::string scheme = SchemeOf(url.substr(lead));
  // The authority follows "scheme:" and its slashes (or a leading "//") and ends at the path,
  // query or fragment.
  size_t start = lead + (scheme.empty() ? 0 : scheme.size() + 1);
  const size_t slashes = std::min(url.find_first_not_of("/\\", start), url.size()) - start;
  if (scheme.empty() && slashes < 2) return std::string(url);
  start += slashes;
  const size_t end = std::min(url.find_first_of("/\\?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kMask;
  out += url.substr(start + at);
  return out;
}

// Where a percent-encoded ':' first stands in `user`; libcurl decodes it before building the
// Basic credentials, so the server reads everything after it as the password.
std::optional<size_t> EncodedColon(std::string_view user) {
  for (size_t i = 0; i + 3 <= user.size(); ++i) {
    if (strncasecmp(user.data() + i, "%3a", 3) == 0) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string RedactPassword(std::string_view url) {
  const std::optional<LoginSpan> login = FindLogin(url);
  if (!login) return MaskAuthority(url);
  const std::string_view user = url.substr(login->user_begin, login->user_end - login->user_begin);
  // The server reads the password from an escaped ':' in the user on, up to the '@'.
  if (const std::optional<size_t> colon = EncodedColon(user)) {
    return std::string(url.substr(0, login->user_begin + *colon)) + ":" + std::string(kMask) +
           std::string(url.substr(login->at));
  }
  if (!login->password_begin) return MaskAuthority(url);
  return std::string(url.substr(0, *login->password_begin)) + std::string(kMask) +
         std::string(url.substr(login->password_end));
}

}  // namespace http
