#include "http/host_syntax.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <string>

namespace http {
namespace {

constexpr size_t kMaxPort = 65535;
// No host name holds one of these (after its percent-escapes are decoded).
constexpr std::string_view kNotInHostName = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()";
constexpr std::string_view kInIpv6Address = "0123456789abcdefABCDEF:.";
// libcurl copies at most this many bytes of a zone id ("[fe80::1%eth0]").
constexpr size_t kMaxZoneId = 15;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// After "host:": decimal digits up to 65535 (leading zeros allowed); nothing at all only when the
// URL named its scheme.
bool AcceptsPort(std::string_view digits, bool has_scheme) {
  if (digits.empty()) return has_scheme;
  size_t value = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    value = std::min(value * 10 + static_cast<size_t>(c - '0'), kMaxPort + 1);
  }
  return value <= kMaxPort;
}

// `host` with each "%XX" decoded; nullopt when that yields a control byte. A '%' without two hex
// digits after it stays as it is.
std::optional<std::string> DecodedHost(std::string_view host) {
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(host[i]);
    if (byte == '%' && i + 2 < host.size() && IsHexDigit(host[i + 1]) && IsHexDigit(host[i + 2])) {
      byte = static_cast<unsigned char>(HexValue(host[i + 1]) << 4 | HexValue(host[i + 2]));
      i += 2;
    }
    if (byte < 0x20) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

// After "%" in "[address%zone]": one to 15 bytes and the closing bracket ("25" before them is
// the escaped '%' and does not count).
bool AcceptsZoneId(std::string_view zone) {
  size_t at = zone.starts_with("25") && zone.size() > 2 && zone[2] != ']' ? 2 : 0;
  const size_t start = at;
  while (at < zone.size() && zone[at] != ']' && at - start < kMaxZoneId) ++at;
  return at > start && at < zone.size() && zone[at] == ']';
}

// "[address]" or "[address%zone]". libcurl measures the address against everything after the
// '[' rather than up to the ']', and a host decoded from escapes need not end in ']' at all, so
// the checks follow its order exactly.
bool AcceptsBracketedHost(std::string_view host) {
  if (host.size() < 4) return false;
  const std::string_view rest = host.substr(1);
  size_t length = host.size() - 2;
  const size_t span = std::min(rest.find_first_not_of(kInIpv6Address), rest.size());
  if (span != length) {
    if (span >= rest.size() || rest[span] != '%' || !AcceptsZoneId(rest.substr(span + 1))) return false;
    length = span;
  }
  const std::string address(rest.substr(0, length));
  in6_addr parsed;
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// The host after any port is cut off. A name is percent-decoded first; an address in brackets
// is not, but a name that decodes to one is then checked as one.
bool AcceptsHost(std::string_view host) {
  std::optional<std::string> decoded;
  if (host.empty() || host.front() != '[') {
    decoded = DecodedHost(host);
    if (!decoded) return false;
    host = *decoded;
  }
  if (host.empty()) return false;
  if (host.front() == '[') return AcceptsBracketedHost(host);
  return host.find_first_of(kNotInHostName) == std::string_view::npos;
}

}  // namespace

bool AcceptsHostAndPort(std::string_view text, bool has_scheme) {
  size_t port_colon = text.find(':');
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    port_colon = close + 1 < text.size() ? close + 1 : std::string_view::npos;
    if (port_colon != std::string_view::npos && text[port_colon] != ':') return false;
  }
  if (port_colon != std::string_view::npos && !AcceptsPort(text.substr(port_colon + 1), has_scheme)) return false;
  return AcceptsHost(text.substr(0, port_colon));
}

}  // namespace http
