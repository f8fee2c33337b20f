/*
 * Requests set a flag under the mutex and a single worker clears it before each run, so a request
 * that arrives during a run sets it again and causes one more pass.
 */
#include "agent/server/reading_thread.h"

#include <system_error>

namespace agent {

ReadingThread::~ReadingThread() {
  std::thread last;
  {
    const std::lock_guard lock(mu_);
    ending_ = true;
    // Taken out so that the join happens without mu_, which Loop must lock again after the job.
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

bool ReadingThread::Request() {
  const std::lock_guard lock(mu_);
  if (ending_) return false;
  requested_ = true;
  if (running_) return true;
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    requested_ = false;
    return false;
  }
  running_ = true;
  return true;
}

void ReadingThread::Loop() {
  std::unique_lock lock(mu_);
  while (requested_ && !ending_) {
    requested_ = false;
    lock.unlock();
    job_();
    lock.lock();
  }
  running_ = false;
}

}  // namespace agent
