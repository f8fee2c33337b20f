// The user information libcurl itself takes from a URL, asked of its URL parser: the reference
// the curl-free finder in lib/http is checked against by tests and fuzz targets.
#pragma once

#include <optional>
#include <string>

#include "http/user_info.h"

namespace http::testing {

// libcurl's URL parser with the flags a transfer applies to CURLOPT_URL (a missing scheme is
// guessed, any scheme parses, the path is kept as is); nullopt when it refuses the text or finds
// no user information. The URL is read up to its first NUL, as libcurl reads it.
std::optional<UserInfo> CurlRequestUserInfo(const std::string& url);

// The password libcurl's parser takes from `url` with the flags given; "" for none.
std::string CurlPassword(const std::string& url, unsigned int flags);

}  // namespace http::testing
