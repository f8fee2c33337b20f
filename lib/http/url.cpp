#include "http/url.h"

#include <cstdlib>

#include "base/text.h"
#include "http/curl_handles.h"

namespace http {
namespace {

// Holds `url` parsed by libcurl, or the parser's error text.
// Any scheme is accepted here: which ones may be fetched is decided by the caller.
std::expected<CurlUrl, base::Error> Parse(const std::string& url) {
  CurlUrl handle(curl_url());
  if (!handle) return base::Fail("out of memory");
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return base::Fail(curl_url_strerror(code));
  }
  return handle;
}

// One part of a parsed URL; "" when absent.
std::string Part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::expected<UrlParts, base::Error> SplitUrl(const std::string& url) {
  auto handle = Parse(url);
  if (!handle) return std::unexpected(handle.error());
  UrlParts parts;
  parts.scheme = base::ToLower(Part(handle->get(), CURLUPART_SCHEME));
  parts.host = base::ToLower(Part(handle->get(), CURLUPART_HOST));
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return base::Fail("no host in URL");
  parts.port = std::atoi(Part(handle->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  return parts;
}

std::expected<std::string, base::Error> ResolveReference(const std::string& base, const std::string& reference) {
  auto handle = Parse(base);
  if (!handle) return std::unexpected(handle.error());
  // Setting a URL on a parsed handle resolves it as a reference relative to the one held.
  if (CURLUcode code = curl_url_set(handle->get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return base::Fail(curl_url_strerror(code));
  }
  return Part(handle->get(), CURLUPART_URL);
}

std::string RefererForm(const std::string& url) {
  auto handle = Parse(url);
  if (!handle) return "";
  curl_url_set(handle->get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle->get(), CURLUPART_PASSWORD, nullptr, 0);
  // A mail login's ";AUTH=..." options go with the user and password.
  curl_url_set(handle->get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(handle->get(), CURLUPART_FRAGMENT, nullptr, 0);
  const std::string referer = Part(handle->get(), CURLUPART_URL);
  // libcurl writes some odd hosts back in a form that parses with a login again (an escaped '%'
  // in a zone id): such a page is not named at all.
  auto again = Parse(referer);
  if (!again) return "";
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (!Part(again->get(), part).empty()) return "";
  }
  return referer;
}

}  // namespace http
