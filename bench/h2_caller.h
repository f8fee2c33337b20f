// A gRPC caller over one HTTP/2 connection on a Unix socket: one unary call at a time, blocking.
// Kept this small on purpose, so the latency benchmark times the server's round trip and not a
// client library's machinery. Not thread-safe; give each calling thread its own caller.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nghttp2/nghttp2.h>

#include "base/error.h"
#include "base/unique_fd.h"

namespace bench {

class H2Caller {
 public:
  // Connects to the socket at `path` and sends the connection preface and SETTINGS.
  static std::expected<std::unique_ptr<H2Caller>, Error> Connect(const std::string& path);
  ~H2Caller();
  H2Caller(const H2Caller&) = delete;
  H2Caller& operator=(const H2Caller&) = delete;

  // Calls `method` ("/package.Service/Method") with the serialized `request` and waits for the
  // stream to end. Fails unless the trailers carry grpc-status 0, or when nothing arrives for
  // 10 s.
  std::expected<void, Error> Call(const std::string& method, const std::string& request);

 private:
  struct Callbacks;
  explicit H2Caller(UniqueFd socket);
  std::expected<void, Error> flush();

  UniqueFd socket_;
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session_{nullptr, nghttp2_session_del};
  // The call in flight.
  int32_t stream_id_ = 0;
  std::string body_;
  size_t body_sent_ = 0;
  bool closed_ = false;
  uint32_t reset_code_ = 0;
  std::string grpc_status_;
  std::string grpc_message_;
};

}  // namespace bench
