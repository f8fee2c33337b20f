// Whether libcurl's URL parser accepts the host and port that follow a URL's user information.
// A URL whose host libcurl refuses is not fetched at all, so its user information is never sent.
#pragma once

#include <string_view>

namespace http {

// True when libcurl 7.88 accepts `text` ("host", "host:port", "[v6]:port", percent-escapes in a
// name) as the rest of an authority. `text` holds no control byte or blank: the caller has refused
// those for the whole URL. `has_scheme`: the URL named its scheme, which is what lets a ':' with no
// port after it pass.
bool AcceptsHostAndPort(std::string_view text, bool has_scheme);

}  // namespace http
