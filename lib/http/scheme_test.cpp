#include "http/scheme.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(SchemeOf, LowerCasePrefixBeforeColon) {
  struct Case {
    const char* url;
    const char* scheme;
  };
  for (const Case& c : {Case{"http://h/", "http"}, Case{"HTTPS://h/", "https"}, Case{"ftp://h/f", "ftp"},
                        Case{"svn+ssh://h", "svn+ssh"}, Case{"example.com/image", ""},
                        Case{"example.com:8080/image", "example.com"}, Case{"/image", ""}, Case{"1http://h", ""},
                        Case{"", ""}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SchemeOf(c.url), c.scheme);
  }
}

}  // namespace
}  // namespace http
