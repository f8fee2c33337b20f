// URL handling for the client: the scheme check, the parts proxy choice needs, Location
// resolution and the Referer form. Parsing beyond the scheme is libcurl's URL parser.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// The scheme of `url` in lower case; "" when the text starts with no "<letter>[letters digits
// + - .]:" prefix (as "host/path" or "/path").
std::string SchemeOf(std::string_view url);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 addresses without brackets
  int port = 0;        // the scheme's default port when the URL names none
};

// Splits an absolute http(s) URL; fails with the parser's text.
std::expected<UrlParts, base::Error> SplitUrl(const std::string& url);

// `reference` (absolute or relative, as a Location value) resolved against `base`.
std::expected<std::string, base::Error> ResolveReference(const std::string& base, const std::string& reference);

// `url` without user name, password and fragment, as sent in "Referer".
std::string RefererForm(const std::string& url);

// The user information of a URL as written in it (percent-escapes kept).
struct UserInfo {
  std::string user;
  std::optional<std::string> password;  // absent without a ':' after the user
};

// The user information libcurl takes from `url` when a request is made with it: the same parser
// and flags as the transfer, so odd spellings ("http:/u:p@h", no scheme at all) count as they are
// sent. nullopt when libcurl would not parse the text or finds no user information.
std::optional<UserInfo> RequestUserInfo(const std::string& url);

}  // namespace http
