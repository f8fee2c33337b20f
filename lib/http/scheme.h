// The scheme a URL names, as the client reads it to decide whether it may fetch the URL.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The scheme of `url` in lower case; "" when the text starts with no "<letter>[letters digits
// + - .]:" prefix (as "host/path" or "/path").
std::string SchemeOf(std::string_view url);

}  // namespace http
