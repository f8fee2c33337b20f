// One HTTP GET on the client's multi handle, driven by its caller: wait for the response
// headers, then pull the body in pieces. Memory stays flat: when the caller does not read,
// the transfer pauses and libcurl stops reading the socket. A gzip-encoded body is decoded
// here rather than by libcurl, which would take a cut gzip stream for a whole one.
//
// Not thread-safe; the multi handle must serve no other transfer while this one lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "base/error.h"
#include "http/curl_handles.h"
#include "http/gunzip.h"
#include "http/low_speed.h"
#include "http/status_line.h"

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
};

// Response headers beyond this many bytes abort the request. libcurl 7.84 and later abort
// on their own first, beyond 300 KiB in all or CURL_MAX_HTTP_HEADER (100 KiB) in one line;
// every one of these limits fails with the same cause.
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

  // Up to `size` bytes of the body, decoded when it came with "Content-Encoding: gzip"; 0 once
  // it has ended. Fails with the cause alone: "unexpected EOF" when the body stops short of its
  // announced length or ends inside a gzip member.
  std::expected<size_t, base::Error> Read(char* buffer, size_t size);

 private:
  Transfer(CURLM* multi, std::chrono::milliseconds stall_limit);

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);

  // Drives the transfer until `ready()` holds or it is done. Fewer than kLowSpeedBytes of
  // headers and body within any `stall_limit` fails it with the bound's cause.
  std::expected<void, base::Error> WaitUntil(const std::function<bool()>& ready);
  std::string FailureText() const;
  // True when libcurl gave up on the response headers for their size.
  bool CurlHeaderLimitHit() const;
  size_t Buffered() const { return buffer_.size() - consumed_; }

  CURLM* multi_;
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
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace http
