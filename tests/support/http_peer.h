// Runs http_peer.py on 127.0.0.1 for a test: started in the constructor, killed by its pid in
// the destructor. The script is the peer for TLS (a throwaway CA made with the openssl tool) and
// for wire behaviours that need timing or a broken stream: gzip cut short, chunked bodies cut
// inside a chunk, stalls, trickles, huge headers, redirects. For an in-process server the test
// can watch, see support/loopback_http_server.h.
#pragma once

#include <sys/types.h>

#include <string>

class HttpPeer {
 public:
  // Plain HTTP; with a non-empty `tls_dir` HTTPS with a throwaway CA made in that directory
  // (its certificate is tls_dir + "/ca.crt"). Aborts the test program if the peer won't start.
  explicit HttpPeer(const std::string& tls_dir = "");
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;

 private:
  bool tls_;
  pid_t pid_ = -1;
  int port_ = 0;
};
