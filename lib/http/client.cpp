/*
 * Fetches a URL over libcurl and follows redirects itself, one Transfer per request. Each hop
 * repeats the scheme check, the URL split and the proxy choice before its transfer starts. The
 * first answer that is not a redirect with a target becomes the Response, which takes over both
 * the transfer and the request slot. The slot is what limits a client to one open request at a
 * time.
 */
#include "http/client.h"

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "http/redact.h"
#include "http/scheme.h"
#include "http/transfer.h"
#include "http/url.h"

namespace http {
namespace {

// A chain stops before its eleventh request.
constexpr int kMaxRequests = 10;
// Of a redirect's body this much is read so its connection can be reused; more abandons it.
constexpr size_t kRedirectBodyDrain = 65536;

// The URL passes through RedactPassword before it is quoted into the error text.
base::Error RequestError(const std::string& url, const std::string& cause) {
  return base::Error("Get " + base::QuoteText(RedactPassword(url)) + ": " + cause);
}

// Other 3xx codes, such as 304, count as final answers and go back to the caller.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Reads and drops what is left of a small body; errors only mean the connection is not reused.
void Drain(Transfer& transfer) {
  char scratch[4096];
  // The limit is checked before each read, so full reads stop after 16 rounds (16 * 4096 = 65536).
  for (size_t total = 0; total < kRedirectBodyDrain;) {
    auto n = transfer.Read(scratch, sizeof scratch);
    if (!n || *n == 0) return;
    total += *n;
  }
}

// The libcurl process state, set up once before the first handle is made and never torn down.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

ClientConfig ClientConfig::FromEnvironment() {
  ClientConfig config;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) config.ca_file = file;
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr) {
    const std::string list(dirs);
    // Only the first directory of a colon-separated list is used: "/a:/b" gives "/a", and a list
    // without a colon is taken whole.
    config.ca_dir = list.substr(0, list.find(':'));
  }
  config.proxy = ProxyEnvFromEnvironment();
  return config;
}

Response::Response(RequestSlot slot, std::unique_ptr<Transfer> transfer, std::string url)
    : slot_(std::move(slot)), transfer_(std::move(transfer)), url_(std::move(url)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// This and the accessors below go straight to the transfer, so they must not be called on a
// Response that has been moved from.
const StatusLine& Response::status() const { return transfer_->status(); }

std::optional<uint64_t> Response::length() const { return transfer_->body_length(); }

std::expected<size_t, base::Error> Response::Read(char* buffer, size_t size) { return transfer_->Read(buffer, size); }

std::expected<void, base::Error> Response::CopyTo(const BodySink& sink) { return transfer_->CopyTo(sink); }

Client::Client(ClientConfig config) : config_(std::move(config)) {
  // libcurl's process state has to exist before the multi handle is created.
  InitCurl();
  multi_.reset(curl_multi_init());
  // The option is read as a long through variable arguments, hence the L suffix.
  if (multi_) curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 100L);
}

Client::~Client() = default;

std::expected<Response, base::Error> Client::Get(const std::string& url, std::chrono::milliseconds stall_limit) {
  // Taken before anything else, and moved into the Response on success, so the client stays busy
  // while that response is open.
  RequestSlot slot(busy_);
  if (!slot.taken()) return std::unexpected(RequestError(url, "another request of this client is still open"));
  // A failed curl_multi_init in the constructor surfaces here, as a constructor has no result to
  // report it with.
  if (!multi_) return std::unexpected(RequestError(url, "out of memory"));
  std::string current = url;
  std::string referer;
  for (int requests = 1;; ++requests) {
    // Done inside the loop so that a redirect cannot lead to a scheme the first URL would have
    // been refused for. This error is returned as it is, without the "Get" prefix.
    if (auto fetchable = RequireFetchableScheme(current); !fetchable) return std::unexpected(fetchable.error());
    auto parts = SplitUrl(current);
    if (!parts) return std::unexpected(RequestError(current, parts.error().text));
    auto proxy = ProxyFor(config_.proxy, parts->scheme, parts->host, parts->port);
    if (!proxy) return std::unexpected(RequestError(current, proxy.error().text));

    auto transfer = Transfer::Start(multi_.get(), TransferOptions{current, referer, *proxy, config_.ca_file,
                                                                  config_.ca_dir, stall_limit, config_.clock,
                                                                  config_.ca_bundle ? &*config_.ca_bundle : nullptr});
    if (!transfer) return std::unexpected(RequestError(current, transfer.error().text));
    if (auto headers = (*transfer)->AwaitHeaders(); !headers) {
      return std::unexpected(RequestError(current, headers.error().text));
    }
    const std::string location = (*transfer)->location();
    // A redirect without a target is handed back as the final response.
    if (!IsRedirect((*transfer)->status().code) || location.empty()) {
      return Response(std::move(slot), std::move(*transfer), current);
    }

    // Location may be relative, so it is resolved against the URL that sent it, not the one the
    // caller asked for.
    auto next = ResolveReference(current, location);
    if (!next) {
      return std::unexpected(
          RequestError(current, "failed to parse Location header " + base::QuoteText(location) + ": " + next.error().text));
    }
    // Draining has to come before the reset, which gives up the transfer and with it the unread
    // body.
    Drain(**transfer);
    transfer->reset();
    // If the tenth answer is still a redirect, the chain ends here, and the error names the URL
    // that was not requested.
    if (requests >= kMaxRequests) {
      return std::unexpected(RequestError(*next, "stopped after " + std::to_string(kMaxRequests) + " redirects"));
    }
    // A page reached over https is not named to a plain http server.
    referer = (parts->scheme == "https" && SchemeOf(*next) == "http") ? "" : RefererForm(current);
    // Replaced last, because the referer is built from the page being left.
    current = *next;
  }
}

// Built on the first call, so the environment is read once and later changes to it have no effect.
// All callers share this client and therefore its single request slot.
Client& ProcessClient() {
  static Client client(ClientConfig::FromEnvironment());
  return client;
}

}  // namespace http
