#include "http/scheme.h"

#include <optional>
#include <string>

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

TEST(RequireFetchableScheme, OnlyHttpAndHttpsPassAndTheRefusalShowsNoPassword) {
  struct Case {
    const char* url;
    std::optional<std::string> error;
  };
  for (const Case& c : {
           Case{"http://h/image", std::nullopt},
           Case{"HTTPS://user:secret@h/image", std::nullopt},
           Case{"ftp://user:secret@h/image", "Get \"ftp://user:***@h/image\": unsupported protocol scheme \"ftp\""},
           Case{"h/image", "Get \"h/image\": unsupported protocol scheme \"\""},
           Case{"", "Get \"\": unsupported protocol scheme \"\""},
           Case{" http://h/", "Get \" http://h/\": unsupported protocol scheme \"\""},
       }) {
    SCOPED_TRACE(c.url);
    auto checked = RequireFetchableScheme(c.url);
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error().text), c.error);
  }
}

}  // namespace
}  // namespace http
