// URL handling for the client: the parts proxy choice needs, Location resolution and the Referer
// form, all by libcurl's URL parser.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace http {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 addresses without brackets
  int port = 0;        // the scheme's default port when the URL names none
};

// Splits an absolute http(s) URL; fails with the parser's text.
std::expected<UrlParts, base::Error> SplitUrl(const std::string& url);

// `reference` (absolute or relative, as a Location value) resolved against `base`.
std::expected<std::string, base::Error> ResolveReference(const std::string& base, const std::string& reference);

// `url` without user name, password, login options and fragment, as sent in "Referer"; "" (send
// none) when libcurl cannot parse `url` or cannot write it without a login.
std::string RefererForm(const std::string& url);

}  // namespace http
