#include "http/user_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace http {
namespace {

// "user", "user:password" or "-" for no user information; what libcurl 7.88 makes of each URL.
std::string Found(std::string_view url) {
  const std::optional<UserInfo> info = RequestUserInfo(url);
  if (!info) return "-";
  return info->user + (info->password ? ":" + *info->password : "");
}

TEST(RequestUserInfo, SplitsTheLoginAsLibcurlDoes) {
  struct Case {
    const char* url;
    const char* found;
  };
  for (const Case& c : {
           Case{"http://alice:s3cret@h/img", "alice:s3cret"},
           Case{"http://alice@h/img", "alice"},
           Case{"http://alice:@h/img", "alice:"},
           Case{"http://:s3cret@h/img", ":s3cret"},
           Case{"http://@h/img", ""},
           Case{"http://alice:s3:cret@h/img", "alice:s3:cret"},
           Case{"http://al%3Aice:s3%63ret@h/img", "al%3Aice:s3%63ret"},
           Case{"http://alice:s3cret;x=y@h/img", "alice:s3cret;x=y"},
           // Only the first '@' ends the login, and 'ss@h' is no host.
           Case{"http://alice:s3c@ret@h/img", "-"},
           // One to three slashes; any scheme, any case, a leading digit included.
           Case{"http:/alice:s3cret@h/img", "alice:s3cret"},
           Case{"HtTp:///alice:s3cret@h/img", "alice:s3cret"},
           Case{"http:////alice:s3cret@h/img", "-"},
           Case{"1x+y.z-://alice:s3cret@h", "alice:s3cret"},
           Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://alice:s3cret@h", "alice:s3cret"},
           // A 41-byte scheme is none: the whole text up to the first '/' is the authority.
           Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://alice:s3cret@h", "-"},
           Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:alice:s3cret@h", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:alice:s3cret"},
           // Without "scheme:/" the scheme is guessed and the text from its start is the login.
           Case{"alice:s3cret@h/img", "alice:s3cret"},
           Case{"http:alice:s3cret@h/img", "http:alice:s3cret"},
           Case{"http:\\\\alice:s3cret@h/img", "http:\\\\alice:s3cret"},
           Case{"file://alice:s3cret@h/img", "-"},
           Case{"FILE:/alice:s3cret@h/img", "-"},
           // Mail schemes take ";options" out of the login; a guessed scheme does not.
           Case{"imap://alice;AUTH=x:s3cret@h", "alice:s3cret"},
           Case{"SMTPS://alice:s3cret;AUTH=x@h", "alice:s3cret"},
           Case{"pop3://alice;AUTH=x@h", "alice"},
           Case{"alice;AUTH=x:s3cret@imap.h", "alice;AUTH=x:s3cret"},
           // '@' beyond the authority is not user information.
           Case{"http://h/a:b@c", "-"},
           Case{"http://h?q=a:b@c", "-"},
           Case{"http://h#a:b@c", "-"},
           Case{"http://alice:s3cret@h\\img", "-"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Found(c.url), c.found);
  }
}

// libcurl refuses the whole URL for a fault in any part, and then sends nothing.
TEST(RequestUserInfo, NoneWhereLibcurlRefusesTheUrl) {
  struct Case {
    const char* url;
    const char* found;
  };
  for (const Case& c : {
           Case{" http://alice:s3cret@h/img", "-"},
           Case{"http://alice:s3cret@h/img ", "-"},
           Case{"http://alice:s3cret@h/i\tg", "-"},
           Case{"http://alice:s3cret@h/img#\x7f", "-"},
           Case{"http://alice:s3cret@h/img#", "alice:s3cret"},
           Case{"http://alice:s3cret@/img", "-"},
           Case{"http://alice:s3cret@h:8080/img", "alice:s3cret"},
           Case{"http://alice:s3cret@h:0000065535/img", "alice:s3cret"},
           Case{"http://alice:s3cret@h:65536/img", "-"},
           Case{"http://alice:s3cret@h:18446744073709551696/img", "-"},
           Case{"http://alice:s3cret@h:80x/img", "-"},
           Case{"http://alice:s3cret@h:-1/img", "-"},
           // A ':' without a port passes only where the scheme was named.
           Case{"http://alice:s3cret@h:/img", "alice:s3cret"},
           Case{"alice:s3cret@h:/img", "-"},
           Case{"http://alice:s3cret@h_x~%21/img", "-"},
           Case{"http://alice:s3cret@%68%C3%A9/img", "alice:s3cret"},
           Case{"http://alice:s3cret@h%2Fx/img", "-"},
           Case{"http://alice:s3cret@h%0a/img", "-"},
           Case{"http://alice:s3cret@h%7f%4/img", "alice:s3cret"},
           Case{"http://alice:s3cret@[::1]:8443/img", "alice:s3cret"},
           Case{"http://alice:s3cret@[::1/img", "-"},
           Case{"http://alice:s3cret@[::1]x/img", "-"},
           Case{"http://alice:s3cret@[::g]/img", "-"},
           Case{"http://alice:s3cret@[fe80::1%25eth0]/img", "alice:s3cret"},
           Case{"http://alice:s3cret@[fe80::1%eth0]/img", "alice:s3cret"},
           Case{"http://alice:s3cret@[fe80::1%]/img", "-"},
           Case{"http://alice:s3cret@[fe80::1%0123456789abcde]/img", "alice:s3cret"},
           Case{"http://alice:s3cret@[fe80::1%0123456789abcdef]/img", "-"},
           Case{"http://alice:s3cret@[fe80::1%250123456789abcde]/img", "alice:s3cret"},
           // A name that decodes to a bracketed address is checked as one, up to its own length.
           Case{"http://alice:s3cret@%5B%3A%3A1%5D/img", "alice:s3cret"},
           Case{"http://alice:s3cret@%5B%3A%3A1x/img", "alice:s3cret"},
           Case{"http://alice:s3cret@%5B%3A%3Ag%5D/img", "-"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Found(c.url), c.found);
  }
}

TEST(RequestUserInfo, ReadsUpToTheFirstNul) {
  using namespace std::string_view_literals;
  EXPECT_EQ(Found("http://alice:s3cret@h/img\0 x"sv), "alice:s3cret");
  EXPECT_EQ(Found("http://h\0alice:s3cret@h/img"sv), "-");
}

}  // namespace
}  // namespace http
