// The status line of a response as libcurl hands it to the header callback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct StatusLine {
  int code = 0;
  std::string reason;  // "" when the server sent none (always so over HTTP/2)
};

// Parses "HTTP/1.1 404 Not Found\r\n" or "HTTP/2 404 \r\n"; nullopt for any other line.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// "404 Not Found", or "404" without a reason phrase.
std::string StatusText(const StatusLine& status);

}  // namespace http
