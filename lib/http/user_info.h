// The user information libcurl takes from a URL when a transfer is made with it, worked out
// without libcurl, so that a process can mask passwords without mapping the HTTP client.
//
// The rules are those of libcurl 7.88's URL parser with the flags a transfer uses
// (CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS): a missing scheme is guessed,
// one to three slashes follow a scheme, the first '@' of the authority ends the login, and the
// whole URL is refused when any part of it is (control bytes or blanks anywhere, a bad port, a
// host with characters no host name has). Odd spellings therefore count exactly as they are sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The user information of a URL as written in it (percent-escapes kept).
struct UserInfo {
  std::string user;
  std::optional<std::string> password;  // absent without a ':' after the user

  bool operator==(const UserInfo&) const = default;
};

// Where that user information stands in a URL, as offsets into its text.
struct LoginSpan {
  size_t user_begin = 0;
  size_t user_end = 0;
  std::optional<size_t> password_begin;  // absent without a ':' after the user
  size_t password_end = 0;
  size_t at = 0;  // the '@' that ends the login; mail options may stand between it and the rest
};

// Where libcurl would take user and password from in `url`; nullopt when libcurl would not parse
// the text or finds no user information in it. Like libcurl, it reads `url` up to its first NUL.
std::optional<LoginSpan> FindLogin(std::string_view url);

// The user and password FindLogin finds, as written.
std::optional<UserInfo> RequestUserInfo(std::string_view url);

}  // namespace http
