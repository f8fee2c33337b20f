#include "http/user_info.h"

#include <algorithm>

#include "base/text.h"
#include "http/host_syntax.h"

namespace http {
namespace {

// libcurl refuses longer URLs outright.
constexpr size_t kMaxUrlLength = 8'000'000;
// libcurl reads no more than this many bytes as a scheme.
constexpr size_t kMaxSchemeLength = 40;
constexpr size_t kMaxSlashes = 3;

bool IsSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// libcurl refuses control bytes, DEL and blanks in every part of a URL it splits (user, password,
// host, path, query, fragment) and a scheme cannot hold them, so one scan of the whole text decides.
bool HasRefusedByte(std::string_view url) {
  return std::ranges::any_of(url, [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// The scheme as libcurl reads it when it may guess one: 1 to 40 of [A-Za-z0-9+-.] followed by
// ":/". Unlike SchemeOf it takes a leading digit, and in "http:x" it sees no scheme at all but a
// login or a host and port. "" for none.
std::string_view GuessingParserScheme(std::string_view url) {
  size_t length = 0;
  while (length < kMaxSchemeLength && length < url.size() && IsSchemeByte(url[length])) ++length;
  if (length == 0 || url.substr(length, 2) != ":/") return {};
  return url.substr(0, length);
}

// Mail schemes read ";options" in the login ("imap://user;AUTH=*:secret@host"); the options are
// neither user nor password. A guessed scheme is not known yet when the login is split.
bool LoginHasOptions(std::string_view lower_scheme) {
  for (std::string_view mail : {"imap", "imaps", "pop3", "pop3s", "smtp", "smtps"}) {
    if (lower_scheme == mail) return true;
  }
  return false;
}

// "user", "user:password" (the first ':' splits), and with options also "user;options:password"
// and "user:password;options" (the first ';' ends whichever part it falls in). `login` starts at
// `begin` in the URL.
LoginSpan SplitLogin(std::string_view login, size_t begin, bool has_options) {
  const size_t colon = login.find(':');
  const size_t semicolon = has_options ? login.find(';') : std::string_view::npos;
  LoginSpan span{.user_begin = begin, .user_end = begin + std::min({colon, semicolon, login.size()}),
                 .password_begin = std::nullopt, .password_end = 0, .at = begin + login.size()};
  if (colon != std::string_view::npos) {
    span.password_begin = begin + colon + 1;
    span.password_end = begin + (semicolon != std::string_view::npos && semicolon > colon ? semicolon : login.size());
  }
  return span;
}

}  // namespace

std::optional<LoginSpan> FindLogin(std::string_view url) {
  url = url.substr(0, url.find('\0'));
  if (url.size() > kMaxUrlLength || HasRefusedByte(url)) return std::nullopt;

  const std::string_view scheme = GuessingParserScheme(url);
  const std::string lower_scheme = base::ToLower(scheme);
  size_t authority_at = 0;
  if (!scheme.empty()) {
    // A file: URL has no authority for libcurl, whatever follows its slashes.
    if (lower_scheme == "file") return std::nullopt;
    const size_t slashes_at = scheme.size() + 1;
    authority_at = std::min(url.find_first_not_of('/', slashes_at), url.size());
    if (authority_at - slashes_at > kMaxSlashes) return std::nullopt;
  }
  // Only '/', '?' and '#' end the authority: a backslash is part of it.
  const size_t authority_end = std::min(url.find_first_of("/?#", authority_at), url.size());
  const std::string_view authority = url.substr(authority_at, authority_end - authority_at);

  const size_t at = authority.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (!AcceptsHostAndPort(authority.substr(at + 1), !scheme.empty())) return std::nullopt;
  return SplitLogin(authority.substr(0, at), authority_at, LoginHasOptions(lower_scheme));
}

std::optional<UserInfo> RequestUserInfo(std::string_view url) {
  const std::optional<LoginSpan> login = FindLogin(url);
  if (!login) return std::nullopt;
  UserInfo info{std::string(url.substr(login->user_begin, login->user_end - login->user_begin)), std::nullopt};
  if (login->password_begin) {
    info.password = std::string(url.substr(*login->password_begin, login->password_end - *login->password_begin));
  }
  return info;
}

}  // namespace http
