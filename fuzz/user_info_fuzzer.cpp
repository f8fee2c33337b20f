// The curl-free user-information finder against libcurl's URL parser: for every input, read as
// one URL, both must find the same user and password (as written), or both none. Masking relies
// on the finder alone, so any disagreement is a password shown or a URL masked wrongly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/user_info.h"
#include "support/curl_user_info.h"

namespace {

std::string Show(const std::optional<http::UserInfo>& info) {
  if (!info) return "none";
  return "user \"" + info->user + "\"" + (info->password ? " password \"" + *info->password + "\"" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::optional<http::UserInfo> ours = http::RequestUserInfo(url);
  const std::optional<http::UserInfo> libcurls = http::testing::CurlRequestUserInfo(url);
  if (ours != libcurls) {
    std::fprintf(stderr, "user information differs for \"%s\": found %s, libcurl %s\n", url.c_str(),
                 Show(ours).c_str(), Show(libcurls).c_str());
    std::abort();
  }
  return 0;
}
