// Runs http_peer.py on 127.0.0.1 for a test: started in the constructor, killed by its pid in
// the destructor. The script is the peer for TLS (a throwaway CA made with the openssl tool) and
// for wire behaviours that need timing or a broken stream: gzip cut short, chunked bodies cut
// inside a chunk, stalls, trickles, huge headers, redirects. Its timed paths hold instead of
// sleeping and report each hold; as a HoldSource the peer lets a PacedClock run their time. For
// an in-process server the test can watch, see support/loopback_http_server.h.
//
// Used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "support/hold_source.h"

class HttpPeer : public HoldSource {
 public:
  // Plain HTTP; with a non-empty `tls_dir` HTTPS with a throwaway CA made in that directory
  // (its certificate is tls_dir + "/ca.crt"). Aborts the test program if the peer won't start.
  explicit HttpPeer(const std::string& tls_dir = "");
  ~HttpPeer() override;
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const override { return port_; }
  // "<scheme>://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;

  int news_fd() const override { return reports_.get(); }
  std::optional<std::chrono::milliseconds> Holding(int port) override;
  std::optional<std::chrono::milliseconds> AwaitHold(int port) override;
  void Passed(int port, std::chrono::milliseconds time) override;

 private:
  // What the peer last said about a connection.
  struct Connection {
    enum class State { kSending, kHolding, kFree } state = State::kSending;
    std::chrono::milliseconds hold_left{};  // kHolding: time still to pass, or kForGood
  };

  // Takes in the peer's reports, waiting at most `timeout_ms` for the first; false if none came.
  bool ReadReports(int timeout_ms);

  bool tls_;
  pid_t pid_ = -1;
  int port_ = 0;
  base::UniqueFd reports_;   // the peer's standard output: its port, then its holds
  base::UniqueFd releases_;  // the peer's standard input: "go PORT"
  std::string unread_;       // the start of a report line not complete yet
  std::map<int, Connection> connections_;  // by the client's port
};
