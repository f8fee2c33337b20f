#include "http/redact.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(RedactPassword, HidesOnlyThePassword) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const Case& c : {
           Case{"http://user:secret@example.com/img", "http://user:***@example.com/img"},
           Case{"HTTPS://U:P@h:8443?q=a:b@c", "HTTPS://U:***@h:8443?q=a:b@c"},
           Case{"https://user:@example.com", "https://user:***@example.com"},
           Case{"http://u:p@ss@example.com/x", "http://u:***@example.com/x"},
           Case{"ftp://u:p@example.com", "ftp://u:***@example.com"},
           Case{"http://user@example.com/img", "http://user@example.com/img"},
           Case{"http://example.com/a:b@c", "http://example.com/a:b@c"},
           Case{"http://example.com/#u:p@x", "http://example.com/#u:p@x"},
           Case{"not a url: u:p@host", "not a url: u:p@host"},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactPassword(c.url), c.shown);
  }
}

}  // namespace
}  // namespace http
