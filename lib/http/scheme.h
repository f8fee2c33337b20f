// The scheme a URL names, as the client reads it to decide whether it may fetch the URL.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// The scheme of `url` in lower case; "" when the text starts with no "<letter>[letters digits
// + - .]:" prefix (as "host/path" or "/path").
std::string SchemeOf(std::string_view url);

// Succeeds when `url` names http or https, the schemes the client fetches; otherwise fails with
// `Get "<url, password as ***>": unsupported protocol scheme "<scheme>"`. Needs no parsing beyond
// the scheme, so a caller can turn such a URL away before it commits to a request.
std::expected<void, base::Error> RequireFetchableScheme(std::string_view url);

}  // namespace http
