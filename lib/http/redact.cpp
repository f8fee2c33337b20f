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
  const std::string text(url);
  const std::optional<UserInfo> info = RequestUserInfo(url);
  const std::optional<size_t> colon_in_user = info ? EncodedColon(info->user) : std::nullopt;
  if (!info || (!info->password && !colon_in_user)) return MaskAuthority(url);

  // libcurl keeps the user information as written, so it stands in the text as
  // "user[:password]@"; nothing before it can hold that '@'-terminated run.
  const std::string login = info->user + (info->password ? ":" + *info->password : "") + "@";
  const size_t login_at = text.find(login);
  if (login_at == std::string::npos) return MaskAuthority(url);
  const size_t secret_at = login_at + (colon_in_user ? *colon_in_user : info->user.size() + 1);
  std::string out = text.substr(0, secret_at);
  if (colon_in_user) out += ':';
  out += kMask;
  out += text.substr(login_at + login.size() - 1);
  return out;
}

}  // namespace http
