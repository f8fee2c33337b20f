// Runs one job, a reading of the machine's files, away from the threads that ask for it: Request
// returns at once and the job runs on a thread of its own, started when asked and ended as soon
// as no request waits, so an idle daemon keeps no thread for it. Requests that come while the job
// runs are served together by one more run, which starts after them. So a file system that hangs
// holds this one thread, and those waiting for its answer, and nothing else. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace agent {

class ReadingThread {
 public:
  explicit ReadingThread(std::function<void()> job) : job_(std::move(job)) {}
  // Waits for the run under way, if any, to end; asks for none after it.
  ~ReadingThread();
  ReadingThread(const ReadingThread&) = delete;
  ReadingThread& operator=(const ReadingThread&) = delete;

  // The job runs, from its start, after this call. False when no thread could be started: the job
  // will not run for this request.
  bool Request();

 private:
  void Loop();

  const std::function<void()> job_;
  std::mutex mu_;
  bool requested_ = false;  // guarded by mu_; a run must start after the last Request
  bool running_ = false;    // guarded by mu_; a thread is in Loop
  bool ending_ = false;     // guarded by mu_; the destructor has begun
  // The last thread started; guarded by mu_. Once it has left its loop it only has to return, so
  // the next Request joins it at once.
  std::thread thread_;
};

}  // namespace agent
