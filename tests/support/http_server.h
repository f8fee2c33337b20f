// A loopback HTTP/1.1 server for tests: answers every request with one fixed response and keeps
// the credentials the latest request carried.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"

class LoopbackHttpServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves `body` with `status` on a thread of its own.
  explicit LoopbackHttpServer(std::string body, int status = 200);
  // Stops serving; a response still held is released first.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;

  // While held, requests are read but not answered.
  void Hold();
  void Release();
  // Blocks until `count` requests have arrived (at most a few seconds); true if they did.
  bool WaitForRequests(int count);
  int requests() const { return requests_.load(); }
  // The decoded "user:password" of the latest request's Basic Authorization header; "" when it
  // carried none.
  std::string LastBasicCredentials();

 private:
  void Serve();
  void Answer(int connection);

  std::string body_;
  int status_;
  int port_ = 0;
  UniqueFd listener_;
  UniqueFd stop_pipe_read_;
  UniqueFd stop_pipe_write_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool stopping_ = false;
  std::string last_credentials_;  // guarded by mutex_
  std::thread thread_;
};
