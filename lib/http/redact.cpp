#include "http/redact.h"

namespace http {
// Placeholder until the HTTP client lands.
std::string RedactPassword(std::string_view url) { return std::string(url); }
}  // namespace http
