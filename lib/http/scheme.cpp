#include "http/scheme.h"

#include <cctype>

#include "base/text.h"
#include "http/redact.h"

namespace http {

std::string SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (i > 0 && c == ':') return base::ToLower(url.substr(0, i));
    return "";
  }
  return "";
}

std::expected<void, base::Error> RequireFetchableScheme(std::string_view url) {
  const std::string scheme = SchemeOf(url);
  if (scheme == "http" || scheme == "https") return {};
  return base::Fail("Get " + base::QuoteText(RedactPassword(url)) + ": unsupported protocol scheme " +
                    base::QuoteText(scheme));
}

}  // namespace http
