// The curl-free user-information finder against libcurl's own URL parser: on every URL built
// here both must find the same user and password, or both none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/user_info.h"
#include "support/curl_user_info.h"

namespace http {
namespace {

std::string Show(const std::optional<UserInfo>& info) {
  if (!info) return "none";
  return "user \"" + info->user + "\"" + (info->password ? " password \"" + *info->password + "\"" : "");
}

// Counts the URLs on which the two disagree, naming the first few. The URLs must include some
// with a password, or agreeing would prove nothing.
class Agreement {
 public:
  void Check(const std::string& url) {
    ++checked_;
    const std::optional<UserInfo> ours = RequestUserInfo(url);
    const std::optional<UserInfo> libcurls = testing::CurlRequestUserInfo(url);
    if (libcurls && libcurls->password) ++with_password_;
    if (ours == libcurls) return;
    if (++differ_ <= 10) ADD_FAILURE() << url << ": found " << Show(ours) << ", libcurl " << Show(libcurls);
  }
  ~Agreement() {
    EXPECT_EQ(differ_, 0u) << "of " << checked_ << " URLs";
    EXPECT_GT(with_password_, checked_ / 100) << "of " << checked_ << " URLs have a password";
  }

 private:
  size_t checked_ = 0;
  size_t with_password_ = 0;
  size_t differ_ = 0;
};

// Every scheme spelling, login, host and rest of URL that steers libcurl's parser differently,
// in every combination.
TEST(RequestUserInfoAgreement, OnEveryCombinationOfParts) {
  const std::vector<std::string> starts = {"",         "http://", "http:/",  "HTTP:///", "http:////", "http:",
                                           "http:\\\\", "1x-y://", "imap://", "pop3s:/",  "file://",   " http://"};
  const std::vector<std::string> logins = {"",       "@",       "u@",     "u:p@",   ":p@",      "u:@",     "u:p:q@",
                                           "u%3Ap@", "u;o:p@",  "u:p;o@", ";o@",    "u:p@x@",   "u p:q@",  "u\t:p@",
                                           "u:p\\@", "u:[p]@"};
  const std::vector<std::string> hosts = {"h",          "",          "h:80",        "h:",           "h:65536",
                                          "h:8x",       "[::1]",     "[::1]:1",     "[::1",         "[::g]",
                                          "[::1]x",     "[fe80::1%25eth0]",         "[fe80::1%25eth0eth0eth0eth]",         "[fe80::1%]",   "%68",
                                          "h%2F",       "h%00",      "%5B%3A%3A1%5D", "h\\x",       "imap.h",
                                          "1.2.3.4:1",  "h_",        "h*",          "h:18446744073709551696"};
  // libcurl reads up to the first NUL, so the blank after it does not spoil the URL.
  const std::vector<std::string> rests = {"",     "/",      "/p?q#f", "?a:b@c",
                                          "#a:b@c", "/a b", "/\x01",  "#\x7f", std::string("#\0 ", 3)};
  Agreement agreement;
  for (const std::string& start : starts) {
    for (const std::string& login : logins) {
      for (const std::string& host : hosts) {
        for (const std::string& rest : rests) agreement.Check(start + login + host + rest);
      }
    }
  }
}

// Every text of up to five bytes drawn from the bytes that split a URL, after each kind of start.
TEST(RequestUserInfoAgreement, OnEveryShortTextOfSeparators) {
  const std::string bytes = ":@/[]%3a;";
  Agreement agreement;
  for (const std::string start : {"", "x://", "imap://", "x:"}) {
    std::vector<std::string> texts = {start};
    for (size_t length = 0; length <= 5; ++length) {
      std::vector<std::string> longer;
      for (const std::string& text : texts) {
        agreement.Check(text);
        if (length < 5) {
          for (char byte : bytes) longer.push_back(text + byte);
        }
      }
      texts = std::move(longer);
    }
  }
}

}  // namespace
}  // namespace http
