#include "rpc/call_workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace rpc {
namespace {

using std::chrono::milliseconds;

// Polls `holds` for up to ten seconds; whether it came to hold.
bool Eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 10000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return holds();
}

// A one-way signal between threads.
class Latch {
 public:
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Whether it opened within ten seconds.
  bool Wait() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(CallWorkers, SequentialJobsReuseOneWorker) {
  CallWorkers pool(milliseconds(60'000));
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    Latch done;
    ASSERT_TRUE(pool.Run([&] {
      ran_on.insert(std::this_thread::get_id());
      done.Open();
    }));
    ASSERT_TRUE(done.Wait());
    // The worker is waiting again before the next job comes.
    ASSERT_TRUE(Eventually([&] { return pool.idle_workers() == 1; }));
  }
  EXPECT_EQ(pool.threads_started(), 1u);
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(CallWorkers, AJobBlockedForeverDoesNotHoldUpTheNext) {
  CallWorkers pool(milliseconds(60'000));
  // A worker waits first, so a pool that queued behind it would hand both jobs to one thread.
  Latch warmed;
  ASSERT_TRUE(pool.Run([&] { warmed.Open(); }));
  ASSERT_TRUE(warmed.Wait());
  ASSERT_TRUE(Eventually([&] { return pool.idle_workers() == 1; }));

  Latch release;
  Latch blocked;
  ASSERT_TRUE(pool.Run([&] {
    blocked.Open();
    (void)release.Wait();
  }));
  ASSERT_TRUE(blocked.Wait());
  Latch second;
  ASSERT_TRUE(pool.Run([&] { second.Open(); }));
  EXPECT_TRUE(second.Wait());
  EXPECT_EQ(pool.threads_started(), 2u);
  release.Open();
  EXPECT_TRUE(Eventually([&] { return pool.idle_workers() == 2; }));
}

TEST(CallWorkers, ManyJobsAtOnceEachGetAThread) {
  // Every job waits until all have started: they can finish only if none waits behind another.
  constexpr int kJobs = 16;
  CallWorkers pool(milliseconds(60'000));
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  std::atomic<int> all_met = 0;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      std::unique_lock lock(mu);
      ++started;
      changed.notify_all();
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == kJobs; })) ++all_met;
    }));
  }
  EXPECT_TRUE(Eventually([&] { return pool.idle_workers() == static_cast<size_t>(kJobs); }));
  EXPECT_EQ(all_met.load(), kJobs);
}

TEST(CallWorkers, IdleWorkersEndAndANewJobStartsAFreshOne) {
  CallWorkers pool(milliseconds(20));
  for (int round = 1; round <= 2; ++round) {
    Latch done;
    ASSERT_TRUE(pool.Run([&] { done.Open(); }));
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(Eventually([&] { return pool.workers() == 0; }));
    EXPECT_EQ(pool.idle_workers(), 0u);
    EXPECT_EQ(pool.threads_started(), static_cast<size_t>(round));
  }
}

TEST(CallWorkers, AJobIsDestroyedBeforeItsWorkerWaits) {
  // What a job holds (a call's place in its server's count) must be let go when it ends, not
  // when the worker next runs something.
  CallWorkers pool(milliseconds(60'000));
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  ASSERT_TRUE(pool.Run([kept = std::move(held)] {}));
  ASSERT_TRUE(Eventually([&] { return pool.idle_workers() == 1; }));
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace rpc
