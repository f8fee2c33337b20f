// Chooses proxies from arbitrary proxy variables for arbitrary request targets. The input is one
// control byte (CGI flag, scheme, port) then "<http_proxy>\n<https_proxy>\n<no_proxy>\n<host>".
// Checked: a chosen proxy is a URL libcurl parses, with a supported scheme and an explicit port;
// loopback targets, other schemes, unset variables and no_proxy "*" go direct; only a CGI process
// is refused the http proxy; and each scheme's choice never depends on the other scheme's variable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/curl_handles.h"
#include "http/proxy.h"

namespace {

using Choice = std::expected<std::string, base::Error>;

void Require(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

bool Same(const Choice& a, const Choice& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().text == b.error().text;
}

std::string_view NextField(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

// Whether `proxy` is a URL libcurl takes, with a scheme the client speaks and its port spelled out.
bool WellFormed(const std::string& proxy) {
  http::CurlUrl url(curl_url());
  char* scheme = nullptr;
  char* port = nullptr;
  char* host = nullptr;
  const bool parsed = url && curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK &&
                      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  const bool ok = parsed && (scheme_text == "http" || scheme_text == "https" || scheme_text == "socks5h") &&
                  *host != '\0';
  curl_free(scheme);
  curl_free(port);
  curl_free(host);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr std::string_view kSchemes[] = {"http", "https", "ftp", ""};
  const std::string_view scheme = kSchemes[data[0] & 3];
  const int port = (data[1] << 8 | data[2]) - ((data[0] & 4) ? 1024 : 0);
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  http::ProxyEnv env;
  env.cgi = (data[0] & 8) != 0;
  env.http_proxy = NextField(rest);
  env.https_proxy = NextField(rest);
  env.no_proxy = NextField(rest);
  const std::string host(NextField(rest));
  const std::string trace = std::string(scheme) + "://" + host + ":" + std::to_string(port) + " http_proxy=" +
                            env.http_proxy + " https_proxy=" + env.https_proxy + " no_proxy=" + env.no_proxy;

  const Choice choice = http::ProxyFor(env, scheme, host, port);
  if (choice && !choice->empty()) Require(WellFormed(*choice), "malformed proxy", trace + " -> " + *choice);
  if (!choice) {
    const bool refused_cgi = choice.error().text == "refusing to use HTTP_PROXY value in CGI environment";
    Require(refused_cgi ? env.cgi : choice.error().text.starts_with("unsupported proxy scheme "), "unexpected error",
            trace + " -> " + choice.error().text);
  }
  const bool https_variable = scheme == "https" && !env.https_proxy.empty();
  const bool direct = host == "localhost" || host == "127.0.0.1" || host == "::1" || env.no_proxy == "*" ||
                      (scheme != "http" && scheme != "https") || (!https_variable && env.http_proxy.empty());
  if (direct) Require(choice && choice->empty(), "not direct", trace);

  // Each scheme reads only its own variable (https falls back to http_proxy only when unset).
  http::ProxyEnv other = env;
  if (https_variable) {
    other.http_proxy = "http://other.invalid:1";
    other.cgi = !env.cgi;
  } else {
    other.https_proxy = scheme == "https" ? "" : "http://other.invalid:2";
  }
  Require(Same(choice, http::ProxyFor(other, scheme, host, port)), "depends on the other variable", trace);
  return 0;
}
