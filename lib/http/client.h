// The process-wide HTTP client: GET over http and https with redirects followed, proxies
// chosen from the environment, and the response body pulled by the caller or pushed to a sink.
//
// A Client runs one request at a time, from the Get that starts it until its Response is
// destroyed, and callers must not overlap requests: the daemon's one-update-at-a-time guard
// keeps its downloads apart, and each test uses a client of its own. An overlapping Get fails at
// once with an error rather than waiting: libcurl's connection pool must not be used by two
// requests at once, and a caller that overlaps them is wrong whatever the wait would bring.
// Connections are pooled between requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "http/body_sink.h"
#include "http/curl_handles.h"
#include "http/proxy.h"
#include "http/status_line.h"
#include "http/transfer_clock.h"

namespace http {

class Transfer;

// The client's one request slot, taken for as long as a request is open.
class RequestSlot {
 public:
  RequestSlot() = default;
  // Takes `busy`, or stays empty when another request holds it.
  explicit RequestSlot(std::atomic<bool>& busy) : busy_(busy.exchange(true) ? nullptr : &busy) {}
  RequestSlot(RequestSlot&& other) noexcept : busy_(std::exchange(other.busy_, nullptr)) {}
  RequestSlot& operator=(RequestSlot&& other) noexcept {
    if (this != &other) {
      Release();
      busy_ = std::exchange(other.busy_, nullptr);
    }
    return *this;
  }
  ~RequestSlot() { Release(); }
  bool taken() const { return busy_ != nullptr; }

 private:
  void Release() {
    if (busy_ != nullptr) busy_->store(false, std::memory_order_release);
    busy_ = nullptr;
  }

  std::atomic<bool>* busy_ = nullptr;
};

// What a client is set up with; the process client reads it from the environment once.
struct ClientConfig {
  std::string ca_file;  // trust bundle; "" keeps the system's
  std::string ca_dir;   // trust directory; "" keeps the system's
  ProxyEnv proxy;
  // What the stall bound's time is read from; not owned, outlives the client. Tests pass one
  // they move themselves.
  TransferClock* clock = &SteadyClock();
  // A trust bundle (PEM) in memory, which then stands in for ca_file: a program that may not read
  // the file is handed its content.
  std::optional<std::string> ca_bundle = std::nullopt;

  // A non-empty SSL_CERT_FILE replaces the system bundle, a non-empty SSL_CERT_DIR the system
  // directory; libcurl takes one directory, so of a ":"-separated list the first entry counts.
  static ClientConfig FromEnvironment();
};

// A final (non-redirect) response whose body has not been read yet. Destroying it closes
// the body: an unfinished one is abandoned with its connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const StatusLine& status() const;
  // The body's length as Read and CopyTo give it, when the response announced it (not for a body
  // decoded from gzip).
  std::optional<uint64_t> length() const;
  // The URL this response came from, after redirects.
  const std::string& url() const { return url_; }
  // Up to `size` bytes of the (decoded) body; 0 once it has ended. Fails with the cause alone.
  std::expected<size_t, base::Error> Read(char* buffer, size_t size);
  // Hands the rest of the (decoded) body to `sink` as it arrives, with no copy of its own, until
  // it ends. A sink failure stops the transfer and comes back as it is; any other failure reads
  // as Read's.
  std::expected<void, base::Error> CopyTo(const BodySink& sink);

 private:
  friend class Client;
  Response(RequestSlot slot, std::unique_ptr<Transfer> transfer, std::string url);

  RequestSlot slot_;  // released last, after the transfer is gone
  std::unique_ptr<Transfer> transfer_;
  std::string url_;
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GETs `url`, following up to 9 redirects, and returns the final response whatever its
  // status. Fails at once while another request of this client is open. Failures read `Get "<url, password as ***>": <cause>`. Fewer than kLowSpeedBytes
  // from the server within any `stall_limit` fails the request, and later the body; time the
  // caller spends not reading does not count.
  std::expected<Response, base::Error> Get(const std::string& url, std::chrono::milliseconds stall_limit);

 private:
  const ClientConfig config_;
  std::atomic<bool> busy_{false};  // a request is open: its RequestSlot holds it
  CurlMulti multi_;  // the connection pool; used only by the request that holds busy_
};

// The one client of the process, set up from the environment at its first use.
Client& ProcessClient();

}  // namespace http
