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

TEST(RedactPassword, MasksWhatLibcurlSendsWhateverTheSpelling) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const Case& c : {
           // libcurl takes one to three slashes, any case of scheme, and no scheme at all.
           Case{"http:/alice:s3cret@h/img", "http:/alice:***@h/img"},
           Case{"http:///alice:s3cret@h/img", "http:///alice:***@h/img"},
           Case{"HtTp:/alice:s3cret@h/img", "HtTp:/alice:***@h/img"},
           Case{"alice:s3cret@h/img", "alice:***@h/img"},
           // Without a slash after "http:" the scheme is guessed and "http" becomes the user.
           Case{"http:\\\\alice:s3cret@h/img", "http:***@h/img"},
           Case{"http:alice:s3cret@h/img", "http:***@h/img"},
           // Escapes are decoded before sending; an escaped ':' in the user starts the password.
           Case{"http://alice:s3%63ret@h/img", "http://alice:***@h/img"},
           Case{"http://alice%3as3cret@h/img", "http://alice:***@h/img"},
           Case{"http://al%3Aice:s3cret@h/img", "http://al:***@h/img"},
           Case{"http://alice:s3:cret@h/img", "http://alice:***@h/img"},
           Case{"http://:s3cret@h/img", "http://:***@h/img"},
           // Mail schemes read ";options" in the login: the password is what stands after the ':'.
           Case{"imap://alice;AUTH=*:s3cret@h/", "imap://alice;AUTH=*:***@h/"},
           Case{"pop3://alice:s3cret;AUTH=*@h/", "pop3://alice:***;AUTH=*@h/"},
           Case{"pop3:/alice;e\\:s3cret@h", "pop3:/alice;e\\:***@h"},
           // Spellings libcurl refuses still show no password.
           Case{" http://alice:s3cret@h/img", " http://alice:***@h/img"},
           Case{"http:////alice:s3cret@h/img", "http:////alice:***@h/img"},
           Case{"http:\\/alice:s3cret@h/img", "http:\\/alice:***@h/img"},
           Case{"http://alice:s3cret@h\\img", "http://alice:***@h\\img"},
           Case{"http://alice:s3cret@h/i g", "http://alice:***@h/i g"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactPassword(c.url), c.shown);
  }
}

}  // namespace
}  // namespace http
