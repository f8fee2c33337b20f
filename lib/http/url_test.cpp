#include "http/url.h"

#include <gtest/gtest.h>

#include "http/status_line.h"

namespace http {
namespace {

TEST(ResolveReference, AgainstTheCurrentUrl) {
  struct Case {
    const char* reference;
    const char* resolved;
  };
  for (const Case& c : {Case{"/b/c", "http://h:81/b/c"}, Case{"c", "http://h:81/a/c"},
                        Case{"../x?q=1", "http://h:81/x?q=1"}, Case{"//other/p", "http://other/p"},
                        Case{"https://o/p", "https://o/p"}, Case{"ftp://o/f", "ftp://o/f"}}) {
    SCOPED_TRACE(c.reference);
    auto resolved = ResolveReference("http://h:81/a/b", c.reference);
    ASSERT_TRUE(resolved) << resolved.error().text;
    EXPECT_EQ(*resolved, c.resolved);
  }
}

TEST(ResolveReference, UserInformationStaysWithItsHost) {
  struct Case {
    const char* reference;
    const char* resolved;
  };
  for (const Case& c : {Case{"/x", "http://u:p@h/x"}, Case{"x", "http://u:p@h/a/x"}, Case{"?q", "http://u:p@h/a/b?q"},
                        Case{"//other/p", "http://other/p"}, Case{"http://other/q", "http://other/q"}}) {
    SCOPED_TRACE(c.reference);
    auto resolved = ResolveReference("http://u:p@h/a/b", c.reference);
    ASSERT_TRUE(resolved) << resolved.error().text;
    EXPECT_EQ(*resolved, c.resolved);
  }
}

TEST(SplitUrl, DefaultPortsAndBareIpv6) {
  auto plain = SplitUrl("http://Example.COM/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->port, 80);
  auto v6 = SplitUrl("https://[::1]:8443/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->scheme, "https");
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8443);
  EXPECT_EQ(SplitUrl("https://h/")->port, 443);
  EXPECT_FALSE(SplitUrl("http://[::1/x"));
}

TEST(RefererForm, DropsUserInformationAndFragment) {
  EXPECT_EQ(RefererForm("http://u:p@h/a?b=1#frag"), "http://h/a?b=1");
  EXPECT_EQ(RefererForm("https://h:8443/a"), "https://h:8443/a");
  EXPECT_EQ(RefererForm("imap://u;AUTH=*:p@h/x"), "imap://h/x");
  // A zone id whose '%' libcurl escapes writes back as a login: no Referer then.
  EXPECT_EQ(RefererForm("http://u@[::%3x@[::%3:1]"), "");
  EXPECT_EQ(RefererForm("http://[bad"), "");
}

TEST(StatusLine, CodeAndOptionalReason) {
  struct Case {
    const char* line;
    int code;
    const char* text;
  };
  for (const Case& c : {Case{"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
                        Case{"HTTP/1.0 200 OK\r\n", 200, "200 OK"}, Case{"HTTP/2 404 \r\n", 404, "404"},
                        Case{"HTTP/1.1 503\r\n", 503, "503"}, Case{"HTTP/1.1 418 I'm a teapot\n", 418, "418 I'm a teapot"}}) {
    SCOPED_TRACE(c.line);
    auto status = ParseStatusLine(c.line);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(StatusText(*status), c.text);
  }
  for (const char* line : {"Location: /x\r\n", "HTTP/1.1 2x0 OK\r\n", "HTTP/1.1\r\n", "\r\n"}) {
    EXPECT_FALSE(ParseStatusLine(line)) << line;
  }
}

}  // namespace
}  // namespace http
