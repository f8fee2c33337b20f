// Proxy choice: which proxy, if any, a request goes through, from a snapshot of the proxy
// variables. Pure: the environment is read once by ProxyEnvFromEnvironment, by the caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// The proxy variables as read at one moment; the upper-case name wins, empty counts as unset.
struct ProxyEnv {
  std::string http_proxy;   // HTTP_PROXY / http_proxy
  std::string https_proxy;  // HTTPS_PROXY / https_proxy
  std::string no_proxy;     // NO_PROXY / no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: the process may be a CGI script
};

// Reads the proxy variables of the process environment.
ProxyEnv ProxyEnvFromEnvironment();

// The proxy URL, in the form libcurl takes ("scheme://[user:password@]host:port"), for a request
// to `scheme`://`host`:`port`; "" means a direct connection. `host` is lower case, IPv6 without
// brackets.
//
// https uses https_proxy, or http_proxy when that is unset; http uses http_proxy. A value
// without a scheme is read as "http://" + value; one that still does not parse is ignored.
// "socks5" proxies resolve names on the proxy side. Never proxied: "localhost", loopback
// addresses, and hosts matched by no_proxy, a comma-separated list whose entries are "*" (every
// host), an IP address, a CIDR block, or a domain name, each but CIDR optionally with ":port".
// "example.com" matches that host and its subdomains, ".example.com" and "*.example.com" its
// subdomains only. Fails for the http proxy in a CGI environment (the variable may come from the
// client's "Proxy:" header) and for proxy schemes other than http, https, socks5 and socks5h.
std::expected<std::string, base::Error> ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                                 int port);

}  // namespace http
