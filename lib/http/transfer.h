// One HTTP GET on the client's multi handle, driven by its caller: wait for the response
// headers, then pull the body in pieces or have it pushed into a sink as it arrives. Memory
// stays flat: when the caller does not read, the transfer pauses and libcurl stops reading the
// socket; a sink is handed libcurl's own buffer, so nothing is copied on the way. A gzip-encoded
// body is decoded here rather than by libcurl, which would take a cut gzip stream for a whole one.
//
// Not thread-safe; the multi handle must serve no other transfer while this one lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/error.h"
#include "http/body_sink.h"
#include "http/curl_handles.h"
#include "http/gunzip.h"
#include "http/low_speed.h"
#include "http/status_line.h"
#include "http/transfer_clock.h"

namespace http {

// Everything one request is made with.
struct TransferOptions {
  std::string url;
  std::string referer;  // "" sends none
  std::string proxy;    // "" connects directly
  std::string ca_file;  // "" keeps libcurl's built-in bundle
  std::string ca_dir;   // "" keeps libcurl's built-in directory
  // Fewer than kLowSpeedBytes from the server within this long fails the request.
  std::chrono::milliseconds stall_limit;
  // What that time is read from, and how the transfer waits; not owned.
  TransferClock* clock;
  // A trust bundle in memory that replaces ca_file (libcurl keeps its own copy); not owned.
  const std::string* ca_bundle = nullptr;
};

// Response headers beyond this many bytes abort the request. libcurl 7.84 and later abort
// on their own first, beyond 300 KiB in all or at CURL_MAX_HTTP_HEADER (100 KiB) in one line;
// the cause names the limit that stopped them.
inline constexpr size_t kMaxHeaderBytes = 10485760;

class Transfer {
 public:
  // Sets up the request and adds it to `multi`; nothing is sent before the first wait.
  static std::expected<std::unique_ptr<Transfer>, base::Error> Start(CURLM* multi, const TransferOptions& options);
  // Removes the request from the multi handle: an unfinished response is abandoned and its
  // connection closed.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits for the header block of the final (non-1xx) response; fails with the cause alone.
  std::expected<void, base::Error> AwaitHeaders();
  const StatusLine& status() const { return status_; }
  // The "Location" header of the response, "" if none.
  const std::string& location() const { return location_; }
  // The length of the body as Read and CopyTo give it, when the response announced it: its
  // Content-Length, unless the body is decoded from gzip.
  std::optional<uint64_t> body_length() const;

  // Up to `size` bytes of the body, decoded when it came with "Content-Encoding: gzip"; 0 once
  // it has ended. Fails with the cause alone: "unexpected EOF" when the body stops short of its
  // announced length or ends inside a gzip member.
  std::expected<size_t, base::Error> Read(char* buffer, size_t size);

  // Hands the rest of the body, decoded like Read's, to `sink` piece by piece until it ends;
  // what Read has not taken yet goes first. A sink failure stops the transfer and is returned
  // as it is; the transfer's own failures read as Read's.
  std::expected<void, base::Error> CopyTo(const BodySink& sink);

 private:
  Transfer(CURLM* multi, std::chrono::milliseconds stall_limit, TransferClock& clock);

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);

  // Drives the transfer until `ready()` holds or it is done. Fewer than kLowSpeedBytes of
  // headers and body within any `stall_limit` fails it with the bound's cause.
  std::expected<void, base::Error> WaitUntil(const std::function<bool()>& ready);
  std::string FailureText() const;
  // The cause when libcurl gave up on the response headers for their size: which of its limits.
  std::optional<std::string> CurlHeaderLimitText() const;
  size_t Buffered() const { return buffer_.size() - consumed_; }
  // Passes `data` as it came from the server to sink_, decoding it first when it is gzip.
  std::expected<void, base::Error> Deliver(std::string_view data);
  // Calls sink_ with the clock of the stall bound stopped: the sink's time is not the server's.
  std::expected<void, base::Error> Sink(std::string_view piece);

  CURLM* multi_;
  TransferClock& clock_;
  CurlList headers_;  // outlives the easy handle that points at it
  CurlEasy easy_;
  bool added_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  LowSpeedBound low_speed_;
  size_t header_bytes_ = 0;
  bool headers_done_ = false;
  StatusLine status_;
  std::string location_;
  std::string content_encoding_;  // the first "Content-Encoding" value, "" if none
  std::string abort_cause_;
  std::unique_ptr<GzipDecoder> decoder_;  // set when the final response is gzip-encoded

  std::string buffer_;
  size_t consumed_ = 0;
  bool paused_ = false;
  BodySink sink_;  // set once the body is pushed rather than read
  std::unique_ptr<char[]> decoded_;  // the decoder's output on its way to sink_
  std::optional<base::Error> sink_error_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace http
