#include "http/redact.h"

#include "http/url.h"

namespace http {

std::string RedactPassword(std::string_view url) {
  // The authority follows "scheme://" (or a leading "//") and ends at the path, query or fragment.
  const std::string scheme = SchemeOf(url);
  size_t start = scheme.empty() ? 0 : scheme.size() + 1;
  if (url.substr(start, 2) != "//") return std::string(url);
  start += 2;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace http
