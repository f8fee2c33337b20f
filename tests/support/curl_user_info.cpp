#include "support/curl_user_info.h"

#include "http/curl_handles.h"

namespace http::testing {
namespace {

// How libcurl reads CURLOPT_URL when a transfer starts: a missing scheme is guessed and any
// scheme parses; the client sets CURLOPT_PATH_AS_IS, which adds CURLU_PATH_AS_IS.
constexpr unsigned int kRequestParseFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// `url` parsed with `flags`; null when libcurl refuses it.
CurlUrl Parsed(const std::string& url, unsigned int flags) {
  CurlUrl handle(curl_url());
  if (handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) handle.reset();
  return handle;
}

// One part as written in the URL; nullopt when the URL has none.
std::optional<std::string> Part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<UserInfo> CurlRequestUserInfo(const std::string& url) {
  const CurlUrl handle = Parsed(url, kRequestParseFlags);
  if (!handle) return std::nullopt;
  std::optional<std::string> user = Part(handle.get(), CURLUPART_USER);
  if (!user) return std::nullopt;
  return UserInfo{std::move(*user), Part(handle.get(), CURLUPART_PASSWORD)};
}

std::string CurlPassword(const std::string& url, unsigned int flags) {
  const CurlUrl handle = Parsed(url, flags);
  if (!handle) return "";
  return Part(handle.get(), CURLUPART_PASSWORD).value_or("");
}

}  // namespace http::testing
