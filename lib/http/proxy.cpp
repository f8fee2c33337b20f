/*
 * Decides which proxy a request goes through and turns the configured value into a URL for
 * libcurl. ProxyFor works on a ProxyEnv filled beforehand: loopback targets go direct, a variable
 * is chosen by scheme, no_proxy is consulted, and what remains is parsed, held to the CGI rule and
 * normalized. That order matters: a request that goes direct, or whose proxy value does not parse,
 * does not fail in a CGI environment. Addresses are compared as bytes and names as lower-case
 * text, with no name lookup.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "http/curl_handles.h"

namespace http {
namespace {

// The first non-empty of the two variables.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string TrimLower(std::string_view text) { return base::ToLower(base::Trim(text)); }

// An IP address as 16 bytes (IPv4 mapped into IPv6), so both families compare alike.
using Address = std::array<unsigned char, 16>;

std::optional<Address> ParseIp(const std::string& text) {
  Address address{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    address[10] = address[11] = 0xff;
    for (int i = 0; i < 4; ++i) address[12 + i] = v4[i];
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return address;
  return std::nullopt;
}

bool IsV4(const Address& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

bool IsLoopback(const Address& a) {
  if (IsV4(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

// Whether `address` lies in `cidr` ("10.0.0.0/8", "fd00::/8").
bool InCidr(const Address& address, const std::string& cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  auto network = ParseIp(cidr.substr(0, slash));
  const std::string bits_text = cidr.substr(slash + 1);
  // At most three digits, so the atoi below cannot overflow.
  if (!network || bits_text.empty() || bits_text.size() > 3) return false;
  for (char c : bits_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  int bits = std::atoi(bits_text.c_str());
  const bool v4 = cidr.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return false;
  if (v4) {
    if (!IsV4(address)) return false;
    // The mapped form puts 96 fixed bits before an IPv4 address, so "/8" compares 104 bits: 13
    // whole bytes.
    bits += 96;
  }
  // Compares whole bytes, then the leading bits of the last one: an IPv4 "/12" gives 108 bits, so
  // 13 bytes and then mask 0xf0. Bits past the prefix are ignored, so the network may have host
  // bits set.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((address[i] & mask) != ((*network)[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" and "[v6]:port"; anything else is all host.
std::pair<std::string, std::string> SplitHostPort(const std::string& entry) {
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close != std::string::npos) {
      // When ']' is the last character, close + 1 equals the size, which compare accepts; it then
      // sees an empty string and the port stays empty.
      std::string port = entry.compare(close + 1, 1, ":") == 0 ? entry.substr(close + 2) : "";
      return {entry.substr(1, close - 1), port};
    }
  }
  // Exactly one colon separates a port. Two or more mean a bare IPv6 address such as "fd00::1",
  // which stays whole.
  const size_t colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    return {entry.substr(0, colon), entry.substr(colon + 1)};
  }
  return {entry, ""};
}

// Whether no_proxy exempts host:port.
bool Excluded(const std::string& no_proxy, const std::string& host, int port) {
  // Empty when the host is a name; address and CIDR entries then cannot match it. The host must
  // already be trimmed and lower case, as ProxyFor passes it.
  const auto address = ParseIp(host);
  const std::string port_text = std::to_string(port);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    const std::string entry = TrimLower(std::string_view(no_proxy).substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (address && InCidr(*address, entry)) return true;
      continue;
    }
    auto [entry_host, entry_port] = SplitHostPort(entry);
    // Ports are compared as text, so the entry has to spell the number without leading zeros. An
    // entry without a port covers every port.
    if (!entry_port.empty() && entry_port != port_text) continue;
    if (auto entry_address = ParseIp(entry_host)) {
      if (address && *address == *entry_address) return true;
      continue;
    }
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    const bool subdomains_only = entry_host.starts_with(".");
    // The dot in front keeps the match on a label boundary: "example.com" takes "a.example.com"
    // but not "notexample.com".
    const std::string suffix = subdomains_only ? entry_host : "." + entry_host;
    if (host.ends_with(suffix) || (!subdomains_only && host == entry_host)) return true;
  }
  return false;
}

// `value` as a libcurl proxy URL with an explicit port; nullopt when it does not parse.
std::optional<std::string> ParseProxy(const std::string& value) {
  // Only a value without any scheme gets "http://" put in front.
  const bool has_scheme = value.find("://") != std::string::npos;
  for (const std::string& candidate : {value, has_scheme ? value : "http://" + value}) {
    CurlUrl url(curl_url());
    if (!url) return std::nullopt;
    // The flag lets through schemes that libcurl cannot transfer itself, such as socks5, and
    // leaves it to NormalizeProxy to refuse the unsupported ones by name.
    if (curl_url_set(url.get(), CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) continue;
    char* host = nullptr;
    // Fetched just to require that the URL has a host; the string belongs to libcurl's allocator
    // and is released with curl_free.
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) continue;
    curl_free(host);
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) continue;
    std::string out(text);
    curl_free(text);
    return out;
  }
  return std::nullopt;
}

// `proxy` (a parsed proxy URL) with a supported scheme and its port made explicit.
std::expected<std::string, base::Error> NormalizeProxy(const std::string& proxy) {
  CurlUrl url(curl_url());
  if (!url) return base::Fail("out of memory");
  // The result is not checked because `proxy` is text that ParseProxy got back from libcurl.
  curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* raw_scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  const std::string scheme = TrimLower(raw_scheme != nullptr ? raw_scheme : "");
  curl_free(raw_scheme);
  const char* default_port = nullptr;
  std::string curl_scheme = scheme;
  if (scheme == "http") {
    default_port = "80";
  } else if (scheme == "https") {
    default_port = "443";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    // Names are resolved by the proxy, which may see names this host cannot.
    default_port = "1080";
    curl_scheme = "socks5h";
  } else {
    return base::Fail("unsupported proxy scheme \"" + scheme + "\"");
  }
  curl_url_set(url.get(), CURLUPART_SCHEME, curl_scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    curl_free(port);
  } else {
    curl_url_set(url.get(), CURLUPART_PORT, default_port, 0);
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return base::Fail("invalid proxy address");
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

ProxyEnv ProxyEnvFromEnvironment() {
  ProxyEnv env;
  env.http_proxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  env.https_proxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  env.no_proxy = GetEnvAny("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  env.cgi = method != nullptr && *method != '\0';
  return env;
}

std::expected<std::string, base::Error> ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                                 int port) {
  const std::string name = TrimLower(host);
  if (name == "localhost") return "";
  if (auto address = ParseIp(name); address && IsLoopback(*address)) return "";

  bool uses_http_proxy = false;
  std::string value;
  if (scheme == "https" && !env.https_proxy.empty()) {
    value = env.https_proxy;
  } else if (scheme == "http" || scheme == "https") {
    value = env.http_proxy;
    // Remembers which variable the value came from, so the CGI refusal also covers https requests
    // that fell back to http_proxy.
    uses_http_proxy = true;
  }
  if (value.empty() || Excluded(env.no_proxy, name, port)) return "";
  // A value that does not parse is ignored, so it is never "used" and cannot be refused.
  auto proxy = ParseProxy(value);
  if (!proxy) return "";
  if (uses_http_proxy && env.cgi) return base::Fail("refusing to use HTTP_PROXY value in CGI environment");
  return NormalizeProxy(*proxy);
}

}  // namespace http
