/*
 * Checks proxy choice in two parts. The first test passes hand-built ProxyEnv values to ProxyFor,
 * so its table does not depend on the variables of the machine it runs on; the second sets real
 * variables through ScopedEnv and checks how ProxyEnvFromEnvironment reads them. Together they
 * cover variable precedence, no_proxy matching, URL normalization and the CGI refusal.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace http {
namespace {

TEST(ProxyFor, ChoiceFromTheEnvironment) {
  struct Case {
    const char* name;
    // Filled by position in the table: http_proxy, https_proxy, no_proxy, cgi. Reordering the
    // fields of ProxyEnv would silently swap the string values here.
    ProxyEnv env;
    const char* scheme;
    const char* host;
    int port;
    // Otherwise the exact URL, where "" stands for a direct connection, which is a success and not
    // a failure.
    const char* proxy;  // nullptr: the choice fails
  };
  // The two proxies differ in scheme, host and port, so a result shows which variable was used.
  const ProxyEnv both{"http://hp:3128", "https://sp:8443", "", false};
  const Case cases[] = {
      {"no variables", {}, "http", "example.com", 80, ""},
      {"http uses http_proxy", both, "http", "example.com", 80, "http://hp:3128/"},
      {"https uses https_proxy", both, "https", "example.com", 443, "https://sp:8443/"},
      {"https falls back to http_proxy", {"http://hp:3128", "", "", false}, "https", "example.com", 443,
       "http://hp:3128/"},
      {"http ignores https_proxy", {"", "https://sp:8443", "", false}, "http", "example.com", 80, ""},
      {"value without scheme", {"hp:3128", "", "", false}, "http", "example.com", 80, "http://hp:3128/"},
      {"ip value without scheme", {"10.0.0.1:3128", "", "", false}, "http", "example.com", 80,
       "http://10.0.0.1:3128/"},
      {"default http port", {"http://hp", "", "", false}, "http", "example.com", 80, "http://hp:80/"},
      {"default https port", {"", "https://sp", "", false}, "https", "example.com", 443, "https://sp:443/"},
      {"credentials kept", {"http://u:p@hp:3128", "", "", false}, "http", "example.com", 80, "http://u:p@hp:3128/"},
      {"socks5 resolves remotely", {"socks5://sk", "", "", false}, "http", "example.com", 80, "socks5h://sk:1080/"},
      {"unparsable value ignored", {"http://[bad", "", "", false}, "http", "example.com", 80, ""},
      {"unknown proxy scheme", {"ftp://fp:21", "", "", false}, "http", "example.com", 80, nullptr},
      {"localhost direct", both, "http", "localhost", 80, ""},
      {"loopback v4 direct", both, "https", "127.0.0.5", 443, ""},
      {"loopback v6 direct", both, "http", "::1", 80, ""},
      {"no_proxy star", {"http://hp:3128", "", "*", false}, "http", "example.com", 80, ""},
      {"no_proxy domain itself", {"http://hp:3128", "", "example.com", false}, "http", "example.com", 80, ""},
      {"no_proxy domain subdomain", {"http://hp:3128", "", "foo, Example.com ", false}, "http", "a.example.com", 80,
       ""},
      {"no_proxy domain not a suffix of a label", {"http://hp:3128", "", "example.com", false}, "http",
       "notexample.com", 80, "http://hp:3128/"},
      {"no_proxy leading dot skips the domain", {"http://hp:3128", "", ".example.com", false}, "http", "example.com",
       80, "http://hp:3128/"},
      {"no_proxy leading dot takes subdomains", {"http://hp:3128", "", ".example.com", false}, "http",
       "a.example.com", 80, ""},
      {"no_proxy star-dot takes subdomains", {"http://hp:3128", "", "*.example.com", false}, "http", "b.example.com",
       80, ""},
      {"no_proxy port matches", {"http://hp:3128", "", "example.com:8080", false}, "http", "example.com", 8080, ""},
      {"no_proxy port differs", {"http://hp:3128", "", "example.com:8080", false}, "http", "example.com", 80,
       "http://hp:3128/"},
      {"no_proxy ip", {"http://hp:3128", "", "192.168.1.1", false}, "http", "192.168.1.1", 80, ""},
      {"no_proxy other ip", {"http://hp:3128", "", "192.168.1.1", false}, "http", "192.168.1.2", 80,
       "http://hp:3128/"},
      {"no_proxy cidr v4", {"http://hp:3128", "", "10.0.0.0/8", false}, "http", "10.1.2.3", 80, ""},
      {"no_proxy cidr v4 outside", {"http://hp:3128", "", "10.0.0.0/8", false}, "http", "11.0.0.1", 80,
       "http://hp:3128/"},
      {"no_proxy cidr v6", {"http://hp:3128", "", "fd00::/8", false}, "http", "fd12::1", 80, ""},
      {"no_proxy v6 with port", {"http://hp:3128", "", "[fd00::1]:80", false}, "http", "fd00::1", 80, ""},
      {"cgi refuses http proxy", {"http://hp:3128", "", "", true}, "http", "example.com", 80, nullptr},
      {"cgi refuses http proxy fallback", {"http://hp:3128", "", "", true}, "https", "example.com", 443, nullptr},
      {"cgi keeps https proxy", {"http://hp:3128", "https://sp:8443", "", true}, "https", "example.com", 443,
       "https://sp:8443/"},
      {"cgi without proxy", {"", "", "", true}, "http", "example.com", 80, ""},
      {"cgi with an ignored http proxy", {"http://[bad", "", "", true}, "http", "example.com", 80, ""},
      {"cgi with the http proxy excluded", {"http://hp:3128", "", "example.com", true}, "http", "example.com", 80,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = ProxyFor(c.env, c.scheme, c.host, c.port);
    if (c.proxy == nullptr) {
      // The streamed text is evaluated just when the expectation fails, which is when `proxy`
      // holds a value to dereference.
      EXPECT_FALSE(proxy) << *proxy;
    } else {
      // ASSERT, not EXPECT, since the next line dereferences the result. A failure here ends the
      // whole test, so later cases do not run.
      ASSERT_TRUE(proxy) << proxy.error().text;
      EXPECT_EQ(*proxy, c.proxy);
    }
  }
  // The table checks only that a choice fails; this pins the reason, which an unsupported proxy
  // scheme would not give.
  EXPECT_EQ(ProxyFor({"http://hp:3128", "", "", true}, "http", "example.com", 80).error().text,
            "refusing to use HTTP_PROXY value in CGI environment");
}

TEST(ProxyEnvFromEnvironment, UpperCaseFirstEmptyIsUnset) {
  // One variable pair has both names set, so the upper-case one must win; the https pair has an
  // empty upper-case value, so the lower-case one must be taken. The values are returned as they
  // stand, without being parsed as URLs.
  ScopedEnv env({{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:1"}, {"HTTPS_PROXY", ""},
                 {"https_proxy", "lower:2"}, {"NO_PROXY", nullptr}, {"no_proxy", "example.com"},
                 {"REQUEST_METHOD", ""}});
  const ProxyEnv read = ProxyEnvFromEnvironment();
  EXPECT_EQ(read.http_proxy, "upper:1");
  EXPECT_EQ(read.https_proxy, "lower:2");
  EXPECT_EQ(read.no_proxy, "example.com");
  // REQUEST_METHOD is present but empty here, which does not count as a CGI environment.
  EXPECT_FALSE(read.cgi);
  // Changes the one variable while the first ScopedEnv is still in scope, so a new read is needed
  // to see it.
  ScopedEnv cgi({{"REQUEST_METHOD", "GET"}});
  EXPECT_TRUE(ProxyEnvFromEnvironment().cgi);
}

}  // namespace
}  // namespace http
