#include "http/transfer.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "base/text.h"

namespace http {
namespace {

// The body is handed out of this buffer; beyond it the transfer pauses until the caller reads.
constexpr size_t kBufferLimit = 32768;
// libcurl's receive buffer, the most one body callback carries: a few large reads per MiB
// rather than many small ones. The same size holds decoded gzip output on its way to a sink.
constexpr long kReceiveBufferSize = 262144;
constexpr std::chrono::milliseconds kMaxPollWait(1000);

// OpenSSL's verify results that mean the chain does not end at a trusted root
// (X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, ..._DEPTH_ZERO_SELF_SIGNED_CERT,
// ..._SELF_SIGNED_CERT_IN_CHAIN, ..._UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
// ..._UNABLE_TO_VERIFY_LEAF_SIGNATURE); their values are fixed by OpenSSL's ABI.
constexpr long kUnknownAuthorityResults[] = {2, 18, 19, 20, 21};

// libcurl's own caps on response headers, met long before ours: a line (its line end included)
// that reaches CURL_MAX_HTTP_HEADER bytes fails as "out of memory"; headers beyond this total,
// informational responses' included, fail as a receive error with libcurl's text below.
constexpr size_t kCurlMaxHeaderTotal = 300 * 1024;
constexpr std::string_view kCurlHeaderTotalText = "Too large response headers";
// The total applied here. libcurl counts a block's closing blank line only after handing it
// over, when the headers would already count as complete; checking the same total here stops
// such a block before the body is asked for.
constexpr size_t kHeaderTotalLimit = std::min(kMaxHeaderBytes, kCurlMaxHeaderTotal);

std::string HeaderTotalText(size_t limit) {
  return "server response headers exceeded " + std::to_string(limit) + " bytes";
}

std::string HeaderLineText() {
  return "server response header line reached " + std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
}

// What surrounds a header value or libcurl's message: blanks, tabs, line ends and NUL bytes.
constexpr std::string_view kHeaderSpaces{" \t\r\n\0", 5};

// Sets every option a request of this client carries; false if libcurl refused one.
bool Configure(CURL* easy, const TransferOptions& options, curl_slist* headers, char* error_buffer) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_URL, options.url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the client, one request each
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_USERAGENT, "tessald");
  // "Accept-Encoding: gzip" is in `headers`; the body is decoded here, not by libcurl.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  if (!options.referer.empty()) set(CURLOPT_REFERER, options.referer.c_str());
  // An explicit value (even "") keeps libcurl from reading the proxy variables itself.
  set(CURLOPT_PROXY, options.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Covers name resolution, the TCP connect, a proxy's CONNECT and the TLS handshake.
  set(CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Verification is never skipped; the lowest TLS version is the system crypto policy's.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (options.ca_bundle != nullptr) {
    curl_blob bundle{const_cast<char*>(options.ca_bundle->data()), options.ca_bundle->size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &bundle);
    set(CURLOPT_PROXY_CAINFO_BLOB, &bundle);
  } else if (!options.ca_file.empty()) {
    set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_PROXY_CAINFO, options.ca_file.c_str());
  }
  if (!options.ca_dir.empty()) {
    set(CURLOPT_CAPATH, options.ca_dir.c_str());
    set(CURLOPT_PROXY_CAPATH, options.ca_dir.c_str());
  }
  return ok;
}

}  // namespace

Transfer::Transfer(CURLM* multi, std::chrono::milliseconds stall_limit, TransferClock& clock)
    : multi_(multi), clock_(clock), low_speed_(stall_limit, clock.Now()) {}

Transfer::~Transfer() {
  if (added_) curl_multi_remove_handle(multi_, easy_.get());
}

std::expected<std::unique_ptr<Transfer>, base::Error> Transfer::Start(CURLM* multi, const TransferOptions& options) {
  std::unique_ptr<Transfer> transfer(new Transfer(multi, options.stall_limit, *options.clock));
  // libcurl adds "Accept: */*" unless told to leave it out.
  transfer->headers_.reset(curl_slist_append(nullptr, "Accept:"));
  if (transfer->headers_ && curl_slist_append(transfer->headers_.get(), "Accept-Encoding: gzip") == nullptr) {
    return base::Fail("out of memory");
  }
  transfer->easy_.reset(curl_easy_init());
  if (!transfer->headers_ || !transfer->easy_) return base::Fail("out of memory");
  CURL* easy = transfer->easy_.get();
  if (!Configure(easy, options, transfer->headers_.get(), transfer->error_buffer_) ||
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) != CURLE_OK) {
    return base::Fail("libcurl refused an option");
  }
  if (CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK) return base::Fail(curl_multi_strerror(code));
  transfer->added_ = true;
  return transfer;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self_pointer) {
  auto* self = static_cast<Transfer*>(self_pointer);
  const size_t length = size * count;
  self->low_speed_.Arrived(length, self->clock_.Now());
  if (self->headers_done_) return length;  // trailers
  self->header_bytes_ += length;
  if (self->header_bytes_ > kHeaderTotalLimit) {
    self->abort_cause_ = HeaderTotalText(kHeaderTotalLimit);
    return 0;
  }
  const std::string_view line(data, length);
  if (auto status = ParseStatusLine(line)) {
    self->status_ = std::move(*status);
    self->location_.clear();
    self->content_encoding_.clear();
  } else if (base::Trim(line, kHeaderSpaces).empty()) {
    // A 1xx block is followed by the real response; 101 would switch protocols, which a GET never asks for.
    if (self->status_.code >= 200 || self->status_.code < 100) self->headers_done_ = true;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    self->location_ = std::string(base::Trim(line.substr(9), kHeaderSpaces));
  } else if (line.size() > 17 && strncasecmp(line.data(), "content-encoding:", 17) == 0 &&
             self->content_encoding_.empty()) {
    self->content_encoding_ = std::string(base::Trim(line.substr(17), kHeaderSpaces));
  }
  return length;
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self_pointer) {
  auto* self = static_cast<Transfer*>(self_pointer);
  const size_t length = size * count;
  if (self->sink_) {
    self->low_speed_.Arrived(length, self->clock_.Now());
    if (auto delivered = self->Deliver(std::string_view(data, length)); !delivered) {
      // libcurl then ends the transfer; the sink's own error is what the caller gets.
      self->sink_error_ = std::move(delivered.error());
      return 0;
    }
    return length;
  }
  if (self->Buffered() >= kBufferLimit) {
    self->paused_ = true;
    self->low_speed_.Paused(self->clock_.Now());
    return CURL_WRITEFUNC_PAUSE;
  }
  self->low_speed_.Arrived(length, self->clock_.Now());
  if (self->consumed_ == self->buffer_.size()) {
    self->buffer_.clear();
    self->consumed_ = 0;
  }
  self->buffer_.append(data, length);
  return length;
}

std::expected<void, base::Error> Transfer::WaitUntil(const std::function<bool()>& ready) {
  for (;;) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
      return base::Fail(curl_multi_strerror(code));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
        done_ = true;
        result_ = message->data.result;
      }
    }
    if (done_ || ready()) return {};
    const auto now = clock_.Now();
    if (auto cause = low_speed_.Violation(now)) return base::Fail(*cause);
    const auto wait = std::min(low_speed_.Remaining(now), kMaxPollWait);
    if (CURLMcode code = clock_.Wait(multi_, wait); code != CURLM_OK) {
      return base::Fail(curl_multi_strerror(code));
    }
  }
}

std::optional<uint64_t> Transfer::body_length() const {
  curl_off_t length = -1;
  if (decoder_ || curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(length);
}

std::expected<void, base::Error> Transfer::AwaitHeaders() {
  if (auto waited = WaitUntil([this] { return headers_done_; }); !waited) return waited;
  if (!headers_done_) return base::Fail(FailureText());
  // Only "gzip" was offered; a body in any other coding is handed on as it came.
  if (strcasecmp(content_encoding_.c_str(), "gzip") == 0) {
    auto decoder = GzipDecoder::Create();
    if (!decoder) return std::unexpected(decoder.error());
    decoder_ = std::move(*decoder);
  }
  return {};
}

std::expected<size_t, base::Error> Transfer::Read(char* buffer, size_t size) {
  if (size == 0) return 0;
  for (;;) {
    if (decoder_) {
      std::string_view input(buffer_.data() + consumed_, Buffered());
      auto n = decoder_->Decode(input, buffer, size);
      consumed_ = buffer_.size() - input.size();
      if (!n || *n > 0) return n;
    } else if (Buffered() > 0) {
      const size_t n = std::min(size, Buffered());
      std::memcpy(buffer, buffer_.data() + consumed_, n);
      consumed_ += n;
      return n;
    }
    // Everything received so far is handed out: the rest of the body is needed.
    if (done_) {
      if (result_ != CURLE_OK) return base::Fail(FailureText());
      if (decoder_ && !decoder_->Complete()) return base::Fail("unexpected EOF");
      return 0;
    }
    if (paused_) {
      // The time the caller spent elsewhere is not held against the server.
      paused_ = false;
      low_speed_.Resumed(clock_.Now());
      if (CURLcode code = curl_easy_pause(easy_.get(), CURLPAUSE_CONT); code != CURLE_OK) {
        return base::Fail(curl_easy_strerror(code));
      }
      continue;
    }
    if (auto waited = WaitUntil([this] { return Buffered() > 0 || paused_; }); !waited) {
      return std::unexpected(waited.error());
    }
  }
}

std::expected<void, base::Error> Transfer::Sink(std::string_view piece) {
  low_speed_.Paused(clock_.Now());
  auto sunk = sink_(piece);
  low_speed_.Resumed(clock_.Now());
  return sunk;
}

std::expected<void, base::Error> Transfer::Deliver(std::string_view data) {
  if (!decoder_) {
    if (data.empty()) return {};
    return Sink(data);
  }
  if (!decoded_) decoded_ = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  // Decode gives 0 only once `data` is used up and nothing decoded is held back.
  for (;;) {
    auto n = decoder_->Decode(data, decoded_.get(), kReceiveBufferSize);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto sunk = Sink(std::string_view(decoded_.get(), *n)); !sunk) return sunk;
  }
}

std::expected<void, base::Error> Transfer::CopyTo(const BodySink& sink) {
  sink_ = sink;
  auto pending = Deliver(std::string_view(buffer_.data() + consumed_, Buffered()));
  buffer_.clear();
  buffer_.shrink_to_fit();
  consumed_ = 0;
  if (!pending) return pending;
  if (paused_) {
    paused_ = false;
    low_speed_.Resumed(clock_.Now());
    // libcurl may hand over the piece it kept right here, to the sink.
    CURLcode code = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    if (sink_error_) return std::unexpected(*sink_error_);
    if (code != CURLE_OK) return base::Fail(curl_easy_strerror(code));
  }
  if (auto waited = WaitUntil([] { return false; }); !waited) return waited;
  if (sink_error_) return std::unexpected(*sink_error_);
  if (result_ != CURLE_OK) return base::Fail(FailureText());
  if (decoder_ && !decoder_->Complete()) return base::Fail("unexpected EOF");
  return {};
}

std::optional<std::string> Transfer::CurlHeaderLimitText() const {
  if (headers_done_) return std::nullopt;
  if (result_ == CURLE_OUT_OF_MEMORY) return HeaderLineText();
  if (result_ == CURLE_RECV_ERROR && std::string_view(error_buffer_).starts_with(kCurlHeaderTotalText)) {
    return HeaderTotalText(kCurlMaxHeaderTotal);
  }
  return std::nullopt;
}

std::string Transfer::FailureText() const {
  if (!abort_cause_.empty()) return abort_cause_;
  if (auto limit = CurlHeaderLimitText()) return *limit;
  if (result_ == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (result_ == CURLE_PEER_FAILED_VERIFICATION) {
    long verify_result = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_SSL_VERIFYRESULT, &verify_result);
    if (std::ranges::find(kUnknownAuthorityResults, verify_result) != std::end(kUnknownAuthorityResults)) {
      return "x509: certificate signed by unknown authority";
    }
  }
  if (error_buffer_[0] != '\0') return std::string(base::Trim(error_buffer_, kHeaderSpaces));
  return curl_easy_strerror(result_);
}

}  // namespace http
