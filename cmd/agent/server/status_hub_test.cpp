#include "agent/server/status_hub.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/api/control_service.h"
#include "agent/api/os_service.h"
#include "agent/server/server.h"
#include "base/unique_fd.h"
#include "net/listener.h"
#include "rpc/client_connection.h"
#include "rpc/framing.h"
#include "rpc/server.h"
#include "rpc/stream_writer.h"
#include "support/layout_in.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

using std::chrono::seconds;

// A watcher's stream that keeps every state published to it. Its first state comes on the hub's
// reading thread; WaitForStates is how the test meets it.
class RecordingStream : public rpc::ServerStream {
 public:
  bool Publish(const google::protobuf::MessageLite& message) override {
    {
      const std::lock_guard lock(mu_);
      states.push_back(static_cast<const State&>(message));
    }
    published_.notify_all();
    return true;
  }
  void Finish(std::optional<base::Error>) override { finished = true; }

  // True once it holds `count` states; false after ten seconds short of them.
  bool WaitForStates(size_t count) {
    std::unique_lock lock(mu_);
    return published_.wait_for(lock, seconds(10), [&] { return states.size() >= count; });
  }

  // Read by the test once WaitForStates returned, or on the thread that publishes.
  std::vector<State> states;
  bool finished = false;

 private:
  std::mutex mu_;
  std::condition_variable published_;
};

class StatusHubTest : public ::testing::Test {
 protected:
  // A watcher that got its first state.
  std::shared_ptr<RecordingStream> Watch() {
    auto stream = std::make_shared<RecordingStream>();
    auto hold = hub_->Watch(rpc::CallContext(), WatchRequest(), stream);
    EXPECT_TRUE(hold.has_value());
    if (hold) holds_.push_back(*hold);
    EXPECT_TRUE(stream->WaitForStates(1));
    return stream;
  }

  std::vector<std::string> Phases(const RecordingStream& stream) {
    std::vector<std::string> phases;
    for (const State& state : stream.states) {
      std::string text = State::Phase_Name(state.phase());
      if (state.bytes_done() != 0 || state.has_bytes_total()) {
        text += " " + std::to_string(state.bytes_done()) + "/" +
                (state.has_bytes_total() ? std::to_string(state.bytes_total()) : "?");
      }
      phases.push_back(text);
    }
    return phases;
  }

  StatusHub::Clock::time_point now_{};
  MachineSlots slots_{"A", "A"};
  const std::shared_ptr<StatusHub> hub_ =
      std::make_shared<StatusHub>([this] { return slots_; }, [this] { return now_; });
  std::vector<rpc::StreamHold> holds_;
};

TEST_F(StatusHubTest, AWatcherGetsTheCurrentStateAtOnce) {
  hub_->Begin("http://u:***@images/x.img");
  const auto stream = Watch();
  ASSERT_EQ(stream->states.size(), 1u);
  const State& state = stream->states[0];
  EXPECT_EQ(state.phase(), State::DOWNLOADING);
  EXPECT_EQ(state.image_url(), "http://u:***@images/x.img");
  EXPECT_GT(state.started_unix_ms(), 0);
  EXPECT_EQ(state.running_slot(), "A");
  EXPECT_EQ(state.boot_default(), "A");
  EXPECT_FALSE(state.has_last_outcome());
}

TEST_F(StatusHubTest, PhasesGoOutAtOnceAndProgressAtMostEveryQuarterSecond) {
  const auto stream = Watch();
  hub_->Begin("http://images/x.img");
  hub_->Progress(10, 1000);  // the first of a phase
  now_ += 100ms;
  hub_->Progress(20);  // too soon
  now_ += 150ms;
  hub_->Progress(30);  // 250 ms after the last one sent
  now_ += 10ms;
  hub_->Progress(1000);  // complete: always
  hub_->Enter(State::WRITING, 4096);
  hub_->Progress(4096);
  hub_->Enter(State::FLUSHING);
  hub_->Enter(State::SWITCHING);
  slots_.boot_default = "A";  // the machine cannot be read to say otherwise yet
  hub_->Switched("B");
  hub_->Enter(State::RESTARTING);
  EXPECT_EQ(Phases(*stream), (std::vector<std::string>{"IDLE", "DOWNLOADING", "DOWNLOADING 10/1000",
                                                       "DOWNLOADING 30/1000", "DOWNLOADING 1000/1000",
                                                       "WRITING 0/4096", "WRITING 4096/4096", "FLUSHING",
                                                       "SWITCHING", "RESTARTING"}));
  EXPECT_EQ(stream->states.back().boot_default(), "B");
  EXPECT_EQ(stream->states.back().image_url(), "http://images/x.img");
}

TEST_F(StatusHubTest, AValueHeldBackGoesOutWhenItIsReportedAgain) {
  const auto stream = Watch();
  hub_->Enter(State::WRITING, 1000);
  hub_->Progress(10);
  now_ += 100ms;
  hub_->Progress(20);  // too soon: held back
  now_ += 200ms;
  hub_->Progress(20);  // dd has not moved, but the watchers never heard of 20
  now_ += 300ms;
  hub_->Progress(20);  // already sent
  EXPECT_EQ(Phases(*stream), (std::vector<std::string>{"IDLE", "WRITING 0/1000", "WRITING 10/1000", "WRITING 20/1000"}));
}

TEST_F(StatusHubTest, TheEndIsIdleWithTheOutcome) {
  const auto stream = Watch();
  struct Case {
    std::expected<void, base::Error> outcome;
    int code;
    const char* status;
  };
  const Case cases[] = {
      {base::Fail("Get \"http://u:***@images/x.img\": unexpected HTTP status 404 Not Found"), 2,
       "Get \"http://u:***@images/x.img\": unexpected HTTP status 404 Not Found"},
      {base::Fail(base::StatusCode::kInternal, "broken"), 13, "broken"},
      // What a server sent, quoted as it came: only UTF-8 can go into the state.
      {base::Fail("unexpected HTTP status 404 Bad \xff x"), 2, "unexpected HTTP status 404 Bad \xef\xbf\xbd x"},
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    hub_->Begin("http://u:***@images/x.img");
    hub_->Progress(5, 10);
    hub_->End(c.outcome);
    const State& state = stream->states.back();
    EXPECT_EQ(state.phase(), State::IDLE);
    EXPECT_EQ(state.image_url(), "");
    EXPECT_EQ(state.bytes_done(), 0u);
    EXPECT_FALSE(state.has_bytes_total());
    ASSERT_TRUE(state.has_last_outcome());
    EXPECT_EQ(state.last_outcome().code(), c.code);
    EXPECT_EQ(state.last_outcome().status(), c.status);
    EXPECT_EQ(state.last_outcome().image_url(), "http://u:***@images/x.img");
    EXPECT_GT(state.last_outcome().finished_unix_ms(), 0);
  }
}

TEST_F(StatusHubTest, AWatcherThatWentHearsNothingMore) {
  const auto gone = Watch();
  const auto staying = Watch();
  holds_.front().reset();
  hub_->Begin("http://images/x.img");
  EXPECT_EQ(gone->states.size(), 1u);
  EXPECT_EQ(staying->states.size(), 2u);
}


// The restart ends every connection at once; before it, each watcher's stream gets to take the
// restarting state. Two hundred watchers whose connections take their messages only once the
// wait has begun, each on a thread of its own: every one has the restarting state when the wait
// returns, however the threads were scheduled.
TEST(StatusHubDelivery, TheRestartWaitsUntilEveryWatcherTookTheLastState) {
  const auto hub = std::make_shared<StatusHub>();
  constexpr int kWatchers = 200;
  struct Watcher {
    std::shared_ptr<rpc::StreamWriter> writer;
    rpc::StreamHold hold;
    std::string last_taken;  // written by its connection thread, read after it joined
  };
  std::vector<Watcher> watchers(kWatchers);
  for (Watcher& watcher : watchers) {
    watcher.writer = std::make_shared<rpc::StreamWriter>([] {});
    auto hold = hub->Watch(rpc::CallContext(), WatchRequest(), watcher.writer);
    ASSERT_TRUE(hold);
    watcher.hold = *hold;
  }
  hub->Begin("http://images/x.img");
  hub->Enter(State::RESTARTING);

  std::promise<void> waiting;
  std::shared_future<void> wait_began = waiting.get_future().share();
  std::atomic<bool> done{false};
  std::vector<std::thread> connections;
  for (Watcher& watcher : watchers) {
    connections.emplace_back([&watcher, wait_began, &done] {
      wait_began.wait();
      // A busy connection: its task gets round to the stream a little later.
      std::this_thread::yield();
      while (!done.load()) {
        const rpc::StreamWriter::Next next = watcher.writer->Take();
        if (!next.message) break;
        watcher.last_taken = *next.message;
      }
    });
  }
  waiting.set_value();
  hub->AwaitDelivered(StatusHub::Clock::now() + std::chrono::seconds(30));
  // Nothing may be waiting in any stream when the wait returns.
  std::vector<bool> taken_when_returned;
  for (Watcher& watcher : watchers) taken_when_returned.push_back(watcher.writer->AwaitTaken(StatusHub::Clock::now()));
  done = true;
  for (std::thread& thread : connections) thread.join();
  std::string bytes;
  ASSERT_TRUE(hub->Current().SerializeToString(&bytes));
  for (int i = 0; i < kWatchers; ++i) {
    EXPECT_TRUE(taken_when_returned[i]) << "watcher " << i;
    State taken;
    const std::string& framed = watchers[i].last_taken;
    ASSERT_GE(framed.size(), 5u) << "watcher " << i;
    ASSERT_TRUE(taken.ParseFromString(framed.substr(5))) << "watcher " << i;
    EXPECT_EQ(taken.phase(), State::RESTARTING) << "watcher " << i;
  }
}

// A watcher that takes nothing (its caller reads nothing) holds the restart for the bound only.
TEST(StatusHubDelivery, AWatcherThatTakesNothingHoldsTheRestartForTheBoundOnly) {
  const auto hub = std::make_shared<StatusHub>();
  const auto stuck = std::make_shared<rpc::StreamWriter>([] {});
  auto hold = hub->Watch(rpc::CallContext(), WatchRequest(), stuck);
  ASSERT_TRUE(hold);
  hub->Enter(State::RESTARTING);
  const auto deadline = StatusHub::Clock::now() + std::chrono::milliseconds(200);
  hub->AwaitDelivered(deadline);
  EXPECT_GE(StatusHub::Clock::now(), deadline);
  // One that went away holds nothing.
  stuck->Close();
  hub->AwaitDelivered(StatusHub::Clock::now() + std::chrono::hours(1));
}

// Every watcher shares one serialization of each state.
TEST(StatusHubDelivery, EachStateIsSerializedOnceForAllWatchers) {
  const auto hub = std::make_shared<StatusHub>();
  std::vector<std::shared_ptr<rpc::StreamWriter>> writers;
  std::vector<rpc::StreamHold> holds;
  for (int i = 0; i < 3; ++i) {
    writers.push_back(std::make_shared<rpc::StreamWriter>([] {}));
    holds.push_back(*hub->Watch(rpc::CallContext(), WatchRequest(), writers.back()));
    writers.back()->Take();  // the state it got on joining
  }
  hub->Begin("http://images/x.img");
  const auto first = writers[0]->Take().message;
  ASSERT_TRUE(first);
  for (size_t i = 1; i < writers.size(); ++i) EXPECT_EQ(writers[i]->Take().message.get(), first.get());
}

// A watcher that comes while the update switches the boot default reads the machine from before
// the switch; what it read must not put the old default back.
TEST(StatusHubDelivery, AReadingFromBeforeTheSwitchDoesNotUndoIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false, release = false;
  int reads = 0;
  const auto hub = std::make_shared<StatusHub>([&] {
    std::unique_lock lock(mutex);
    if (++reads == 1) {
      // The first reading: the machine as it was, held until the switch is done.
      reading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      return MachineSlots{"A", "A"};
    }
    return MachineSlots{"A", "B"};
  });
  std::thread watcher([&] {
    const auto stream = std::make_shared<rpc::StreamWriter>([] {});
    auto hold = hub->Watch(rpc::CallContext(), WatchRequest(), stream);
    EXPECT_TRUE(hold);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reading; });
  }
  hub->Switched("B");
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  watcher.join();
  EXPECT_EQ(hub->Current().boot_default(), "B");
}

// A reading of the machine the test holds, as a /boot stuck on I/O would hold it: each reading
// waits until it is let go, then tells `slots`. Bounded, so a failing test still ends.
class HeldReading {
 public:
  explicit HeldReading(MachineSlots slots) : slots_(std::move(slots)) {}

  MachineSlots Read() {
    std::unique_lock lock(mu_);
    ++started_;
    changed_.notify_all();
    changed_.wait_for(lock, seconds(60), [&] { return released_ >= started_; });
    return slots_;
  }
  // True once `count` readings have started; false after ten seconds short of them.
  bool WaitStarted(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(10), [&] { return started_ >= count; });
  }
  int started() {
    const std::lock_guard lock(mu_);
    return started_;
  }
  // Lets the readings started so far return.
  void Release() {
    {
      const std::lock_guard lock(mu_);
      released_ = started_;
    }
    changed_.notify_all();
  }

 private:
  const MachineSlots slots_;
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;   // guarded by mu_
  int released_ = 0;  // guarded by mu_
};

// Watch returns while the machine is being read for it, and reports go on meanwhile; the watcher's
// first state comes from a reading begun after it came, so one that comes during a reading waits
// for the next.
TEST(StatusHubReading, AWatcherWaitsForAReadingOfItsOwnAndNothingWaitsForIt) {
  HeldReading reading({"B", "A"});
  const auto hub = std::make_shared<StatusHub>([&] { return reading.Read(); });
  const auto first = std::make_shared<RecordingStream>();
  const auto first_hold = hub->Watch(rpc::CallContext(), WatchRequest(), first);
  ASSERT_TRUE(first_hold);
  ASSERT_TRUE(reading.WaitStarted(1));
  hub->Begin("http://images/x.img");
  const auto second = std::make_shared<RecordingStream>();
  const auto second_hold = hub->Watch(rpc::CallContext(), WatchRequest(), second);
  ASSERT_TRUE(second_hold);

  reading.Release();
  ASSERT_TRUE(first->WaitForStates(1));
  ASSERT_TRUE(reading.WaitStarted(2));
  EXPECT_TRUE(second->states.empty()) << "a watcher got a reading that began before it came";
  reading.Release();
  ASSERT_TRUE(second->WaitForStates(1));
  for (const auto& stream : {first, second}) {
    ASSERT_EQ(stream->states.size(), 1u);
    const State& state = stream->states[0];
    EXPECT_EQ(state.phase(), State::DOWNLOADING);
    EXPECT_EQ(state.running_slot(), "B");
    EXPECT_EQ(state.boot_default(), "A");
  }
  EXPECT_EQ(reading.started(), 2);
}

// Through the RPC server: a watcher comes while the machine's files cannot be read (the reading
// hangs), and another connection's calls are answered all the same, one on a call thread (Cancel)
// and one on the server's own (an Update refused at once). The watcher gets its state once the
// reading returns.
TEST(StatusHubReading, AReadingThatHangsHoldsUpNoOtherConnection) {
  TempDir dir;
  HeldReading reading({"A", "B"});
  const auto hub = std::make_shared<StatusHub>([&] { return reading.Read(); });
  RecordingHost host;
  const auto update_service = std::make_shared<Server>(LayoutIn(dir), host, /*disableReboot=*/true, hub);
  rpc::Server rpc_server;
  RegisterOSServer(rpc_server, update_service);
  RegisterControlServer(rpc_server, update_service);
  RegisterStatusServer(rpc_server, hub);
  const std::string socket_path = dir / "tessald.sock";
  auto listener = net::ListenUnix(socket_path);
  ASSERT_TRUE(listener) << listener.error().text;
  const int listen_fd = listener->fd();
  std::thread serving([&rpc_server, l = std::move(*listener)]() mutable { (void)rpc_server.Serve(std::move(l)); });
  const auto call = [&](const std::string& path, const std::string& message, const rpc::CallHooks& hooks = {}) {
    return rpc::CallUnixSocket(socket_path, rpc::UnaryRequest{.path = path, .message = message, .metadata = {}},
                               std::chrono::steady_clock::now() + seconds(10), hooks);
  };

  // The watcher's call ends at its first state.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const base::UniqueFd stop_read(stop[0]), stop_write(stop[1]);
  std::optional<State> watched;
  auto watch = std::async(std::launch::async, [&] {
    const rpc::CallHooks hooks{.on_message =
                                   [&](std::string message) {
                                     State state;
                                     if (!watched && state.ParseFromString(message)) watched = state;
                                     (void)!::write(stop_write.get(), "x", 1);
                                   },
                               .stop_fd = stop_read.get()};
    return call("/agent.Status/Watch", WatchRequest().SerializeAsString(), hooks);
  });
  const bool reading_started = reading.WaitStarted(1);
  UpdateRequest unfetchable;
  unfetchable.set_image_url("ftp://x/y");
  const auto cancelled = call("/agent.Control/Cancel", CancelRequest().SerializeAsString());
  const auto updated = call("/agent.OS/Update", unfetchable.SerializeAsString());
  reading.Release();
  const auto watch_ended = watch.get();
  ::shutdown(listen_fd, SHUT_RDWR);
  serving.join();

  ASSERT_TRUE(reading_started);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().error.text;
  EXPECT_EQ(cancelled->status.code, base::StatusCode::kFailedPrecondition);
  EXPECT_EQ(cancelled->status.message, "no update is running");
  ASSERT_TRUE(updated.has_value()) << updated.error().error.text;
  EXPECT_EQ(updated->status.message, "Get \"ftp://x/y\": unsupported protocol scheme \"ftp\"");
  ASSERT_TRUE(watch_ended.has_value() || watch_ended.error().kind == rpc::CallError::Kind::kStopped)
      << watch_ended.error().error.text;
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->running_slot(), "A");
  EXPECT_EQ(watched->boot_default(), "B");
}

}  // namespace
}  // namespace agent
