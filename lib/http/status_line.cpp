#include "http/status_line.h"

#include <cctype>

namespace http {

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  StatusLine status;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
    status.code = status.code * 10 + (line[i] - '0');
  }
  if (line.size() > space + 4) {
    if (line[space + 4] != ' ') return std::nullopt;
    status.reason = std::string(line.substr(space + 5));
  }
  return status;
}

std::string StatusText(const StatusLine& status) {
  std::string text = std::to_string(status.code);
  if (!status.reason.empty()) text += " " + status.reason;
  return text;
}

}  // namespace http
