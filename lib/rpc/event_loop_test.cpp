// The event loop as its clients see it: one thread serving many connections, none of which can
// hold up the others (by flooding it, by taking its last answer slowly, or while accepting is
// paused), and ending with every connection dropped and every call finished.
#include "rpc/event_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "rpc/task_group.h"
#include "support/echo_service.h"
#include "support/feed_service.h"
#include "support/h2_socket.h"
#include "support/h2_test_client.h"
#include "support/scripted_listener.h"

namespace rpc {
namespace {

using testing::H2TestClient;

// "test.Long/Fail" fails with a status message of as many "m" as the request's value says, so a
// tiny request ends in an answer of any length.
struct LongStatusService {};

ServiceDesc<LongStatusService> LongStatusServiceDesc() {
  const auto fail = [](const std::shared_ptr<LongStatusService>&, const CallContext&, const Decoder& decode,
                       const UnaryInterceptor*) -> std::expected<MessagePtr, base::Error> {
    google::protobuf::StringValue request;
    if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
    return std::unexpected(base::Error(std::string(std::stoul(request.value()), 'm')));
  };
  return ServiceDesc<LongStatusService>{.service_name = "test.Long",
                                        .handler_type = "test.LongServer",
                                        .methods = {{"Fail", fail}},
                                        .streams = {},
                                        .metadata = "test/long.proto"};
}

// "test.Probe", answered on the loop itself (quick handlers): "Hold" keeps the loop inside it until
// the test lets it go, so the test can fill sockets while the loop stands still; "Measure" notes
// how many bytes the socket `measured` names still holds unread at that moment of the loop.
struct LoopProbe {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;     // guarded by mutex; the loop is inside Hold
  bool released = false;    // guarded by mutex
  int measured = -1;        // guarded by mutex
  std::optional<int> unread;  // guarded by mutex; what Measure found

  // Waits until the loop is inside Hold; false after ten seconds without that.
  bool WaitHolding() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
  }
  void Release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

ServiceDesc<LoopProbe> LoopProbeDesc() {
  const auto unused = [](const std::shared_ptr<LoopProbe>&, const CallContext&, const Decoder&,
                         const UnaryInterceptor*) -> std::expected<MessagePtr, base::Error> {
    return base::Fail("answered on the loop only");
  };
  const auto hold = [](const std::shared_ptr<LoopProbe>& probe, const CallContext&, const Decoder&) -> QuickAnswer {
    std::unique_lock lock(probe->mutex);
    probe->holding = true;
    probe->changed.notify_all();
    // Bounded, so a failing test still ends.
    probe->changed.wait_for(lock, std::chrono::seconds(30), [&] { return probe->released; });
    return MessagePtr(std::make_unique<google::protobuf::StringValue>());
  };
  const auto measure = [](const std::shared_ptr<LoopProbe>& probe, const CallContext&, const Decoder&) -> QuickAnswer {
    const std::lock_guard lock(probe->mutex);
    int unread = -1;
    if (::ioctl(probe->measured, FIONREAD, &unread) == 0) probe->unread = unread;
    return MessagePtr(std::make_unique<google::protobuf::StringValue>());
  };
  return ServiceDesc<LoopProbe>{.service_name = "test.Probe",
                                .handler_type = "test.ProbeServer",
                                .methods = {{"Hold", unused, hold}, {"Measure", unused, measure}},
                                .streams = {},
                                .metadata = "test/probe.proto"};
}

// An event loop serving test.Echo, test.Feed, test.Long and test.Probe on a thread of its own, fed
// through a scripted listener. Destroying it ends serving and waits for the calls.
class Serving {
 public:
  explicit Serving(ServerOptions options = {}) {
    services_->Add(testing::EchoServiceDesc(), gate);
    services_->Add(testing::FeedServiceDesc(), feed);
    services_->Add(LongStatusServiceDesc(), std::make_shared<LongStatusService>());
    services_->Add(LoopProbeDesc(), probe);
    // Shared with the hook: it may still run on a call's thread after the count reached zero.
    options.on_idle = [idle = idle_] {
      const std::lock_guard lock(idle->mutex);
      ++idle->times;
      idle->changed.notify_all();
    };
    tasks_ = TaskGroup::Create(options.on_idle);
    auto loop = EventLoop::Create(services_, options, tasks_);
    EXPECT_TRUE(loop.has_value());
    if (!loop) return;
    loop_ = std::move(*loop);
    thread_ = std::thread([this] { served_ = loop_->Run(listener.fd(), listener.System()); });
  }

  ~Serving() {
    gate->Release();
    probe->Release();
    Stop();
    tasks_->Wait();
  }

  // A connection the loop accepts at once; the client's end. A `send_buffer` shrinks what the
  // server's end of the socket holds; `server_end`, when given, is told the loop's descriptor.
  base::UniqueFd Connect(int send_buffer = 0, int* server_end = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (server_end != nullptr) *server_end = fds[1];
    EXPECT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    if (send_buffer > 0) {
      EXPECT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    }
    listener.Push(fds[1]);
    return base::UniqueFd(fds[0]);
  }

  // Ends serving (a lasting accept failure) and drops every connection; calls may still run.
  // Returns what Run returned.
  std::expected<void, base::Error> Stop() {
    if (thread_.joinable()) {
      listener.End();
      thread_.join();
    }
    loop_.reset();
    return served_;
  }

  // True once the server has been idle (no connection, no call) `times` times; false after ten
  // seconds short of it.
  bool WaitIdle(int times) {
    std::unique_lock lock(idle_->mutex);
    return idle_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return idle_->times >= times; });
  }

  // How many times it has been idle so far.
  int idle() {
    const std::lock_guard lock(idle_->mutex);
    return idle_->times;
  }

  testing::ScriptedListener listener;
  const std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
  const std::shared_ptr<testing::Feed> feed = std::make_shared<testing::Feed>();
  const std::shared_ptr<LoopProbe> probe = std::make_shared<LoopProbe>();

 private:
  struct Idle {
    std::mutex mutex;
    std::condition_variable changed;
    int times = 0;  // guarded by mutex
  };

  const std::shared_ptr<Idle> idle_ = std::make_shared<Idle>();
  const std::shared_ptr<ServiceTable> services_ = std::make_shared<ServiceTable>();
  std::shared_ptr<TaskGroup> tasks_;
  std::unique_ptr<EventLoop> loop_;
  std::thread thread_;
  std::expected<void, base::Error> served_;
};

::testing::AssertionResult Exchanged(int fd, H2TestClient& client, const std::function<bool()>& done) {
  if (auto exchanged = testing::Exchange(fd, client, done); !exchanged) {
    return ::testing::AssertionFailure() << exchanged.error().text;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Called(int fd, H2TestClient& client) {
  if (auto called = testing::CallUnary(fd, client, "/test.Echo/Say", testing::StringValueBytes("hi")); !called) {
    return ::testing::AssertionFailure() << called.error().text;
  }
  return ::testing::AssertionSuccess();
}

// Entries of a /proc directory of this process: its threads or its descriptors.
size_t Entries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// True once the peer has closed `fd` (what it sent before is read and dropped); false if it sends
// nothing more and keeps it open for ten seconds.
bool ClosedByPeer(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// The HPACK block a fresh connection's first header block is: what the answer must arrive as.
std::string FirstHeaderBlock(const testing::Headers& headers) {
  nghttp2_hd_deflater* deflater = nullptr;
  if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) return "";
  std::vector<nghttp2_nv> fields;
  for (const auto& [name, value] : headers) {
    fields.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
  }
  std::string block(nghttp2_hd_deflate_bound(deflater, fields.data(), fields.size()), '\0');
  const ssize_t length = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(block.data()), block.size(),
                                               fields.data(), fields.size());
  nghttp2_hd_deflate_del(deflater);
  block.resize(length < 0 ? 0 : static_cast<size_t>(length));
  return block;
}

// The header block the server sent on `stream_id` in `bytes` (a whole connection's output), and
// whether it was complete (END_HEADERS) and ended the stream.
struct SentBlock {
  std::string block;
  bool complete = false;
  bool ends_stream = false;
};

SentBlock HeaderBlockOf(std::string_view bytes, int32_t stream_id) {
  SentBlock sent;
  while (bytes.size() >= 9) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const size_t length = (size_t{byte(0)} << 16) | (size_t{byte(1)} << 8) | byte(2);
    const uint8_t type = byte(3);
    const uint8_t flags = byte(4);
    const int32_t id = static_cast<int32_t>(((uint32_t{byte(5)} << 24) | (uint32_t{byte(6)} << 16) |
                                             (uint32_t{byte(7)} << 8) | byte(8)) & 0x7fffffffu);
    if (bytes.size() < 9 + length) break;
    if (id == stream_id && (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION)) {
      sent.block.append(bytes.substr(9, length));
      if (type == NGHTTP2_HEADERS) sent.ends_stream = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) sent.complete = true;
    }
    bytes.remove_prefix(9 + length);
  }
  return sent;
}

// A client that asks for a status of 1 MiB and ends the connection with a GOAWAY at once, so the
// connection is over on the server's side as soon as that answer has been made, while most of it
// may still wait to be sent.
class LastAnswer {
 public:
  static constexpr size_t kMessage = size_t{1} << 20;

  // Sends the request on `fd`, whose server end holds little.
  explicit LastAnswer(base::UniqueFd fd) : fd_(std::move(fd)) {
    id_ = client_.StartRequest("/test.Long/Fail");
    client_.SendData(id_, testing::GrpcMessage(testing::StringValueBytes(std::to_string(kMessage))), true);
    client_.GoAway();
    EXPECT_TRUE(base::WriteAll(fd_.get(), client_.TakeOutput()).has_value());
  }

  int fd() const { return fd_.get(); }
  void Close() { fd_.reset(); }

  // Reads until all but about the last `left` bytes of the answer have come (frame headers make
  // up the difference), a little at a time. The server has made the whole answer by then, and the
  // rest waits in its output and the socket (which holds much less): the connection is draining.
  // False when the connection broke off.
  bool ReadAllBut(size_t left) {
    while (received_.size() + left < Expected().size()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      char piece[1024];
      const size_t wanted = std::min(sizeof piece, Expected().size() - left - received_.size());
      const ssize_t n = ::recv(fd_.get(), piece, wanted, 0);
      if (n <= 0) return false;
      received_.append(piece, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads slowly until the server closes the connection; true when the answer came whole.
  ::testing::AssertionResult ReadToTheEnd() {
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) {
        return ::testing::AssertionFailure() << "nothing for 10 s after " << received_.size() << " bytes";
      }
      char piece[8192];
      const ssize_t n = ::recv(fd_.get(), piece, sizeof piece, 0);
      if (n <= 0) break;
      received_.append(piece, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the slow reader's pace
    }
    return Whole();
  }

  // Reads what is left without waiting for more; true when the answer came whole.
  ::testing::AssertionResult Whole() {
    char piece[65536];
    for (ssize_t n; (n = ::recv(fd_.get(), piece, sizeof piece, MSG_DONTWAIT)) > 0;) {
      received_.append(piece, static_cast<size_t>(n));
    }
    const SentBlock sent = HeaderBlockOf(received_, id_);
    if (!sent.complete || !sent.ends_stream) {
      return ::testing::AssertionFailure() << "the header block broke off after " << sent.block.size() << " bytes";
    }
    if (sent.block != Expected()) {
      return ::testing::AssertionFailure() << "got " << sent.block.size() << " bytes of " << Expected().size();
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static const std::string& Expected() {
    static const std::string block = FirstHeaderBlock({{":status", "200"},
                                                       {"content-type", "application/grpc"},
                                                       {"grpc-status", "2"},
                                                       {"grpc-message", std::string(kMessage, 'm')}});
    return block;
  }

  base::UniqueFd fd_;
  H2TestClient client_;
  int32_t id_ = 0;
  std::string received_;
};

// The server's end of each draining connection holds little, and its client leaves this much of
// the answer unread: more than that end and the client's hold, less than the output the server
// takes from a connection at a time, so the whole answer has been made and part of it waits.
constexpr int kSmallSendBuffer = 4096;
constexpr size_t kLeftUnread = 24 * 1024;

TEST(EventLoop, ServesManyConnectionsOnOneThread) {
  // 200 watchers, each on a connection of its own, cost the server no thread and one descriptor
  // each (the socket; the loop has one wake-up descriptor for all of them), and each gets what
  // is published.
  constexpr size_t kWatchers = 200;
  Serving serving;
  const size_t threads_before = Entries("/proc/self/task");
  const size_t descriptors_before = Entries("/proc/self/fd");
  struct Watcher {
    base::UniqueFd fd;
    std::unique_ptr<H2TestClient> client;
    int32_t id = 0;
  };
  std::vector<Watcher> watchers;
  for (size_t i = 0; i < kWatchers; ++i) {
    Watcher watcher{serving.Connect(), std::make_unique<H2TestClient>()};
    watcher.id = watcher.client->StartRequest("/test.Feed/Follow");
    watcher.client->SendData(watcher.id, testing::GrpcMessage(testing::StringValueBytes("first")), true);
    watchers.push_back(std::move(watcher));
  }
  for (Watcher& watcher : watchers) {
    ASSERT_TRUE(Exchanged(watcher.fd.get(), *watcher.client,
                         [&] { return !testing::StringValues(watcher.client->StreamFrames(watcher.id)).empty(); }));
  }
  EXPECT_EQ(serving.feed->followers(), kWatchers);
  // Call workers left by earlier tests may end meanwhile, never start: no call ran.
  EXPECT_LE(Entries("/proc/self/task"), threads_before);
  // The client's end and the server's of each connection.
  EXPECT_LE(Entries("/proc/self/fd"), descriptors_before + 2 * kWatchers);

  ASSERT_EQ(serving.feed->Publish("news"), kWatchers);
  for (Watcher& watcher : watchers) {
    ASSERT_TRUE(Exchanged(watcher.fd.get(), *watcher.client, [&] {
      const auto values = testing::StringValues(watcher.client->StreamFrames(watcher.id));
      return !values.empty() && values.back() == "news";
    }));
  }
}

// Requests a client can send far faster than the server can take them in: HEADERS frames, each
// ending its stream, for a method nobody serves, with hundreds of fields the server must decode,
// check and answer while the client only copies bytes. HPACK literals without indexing keep every
// request the same but for its stream id, which Renumber sets.
class Flood {
 public:
  explicit Flood(size_t requests) {
    std::string block = "\x83\x86";  // :method POST, :scheme http (static table)
    block += "\x04\x10" "/test.None/Flood";  // :path, a literal
    block += "\x0f\x10\x10" "application/grpc";  // content-type, a literal
    // Many tiny fields, each a new name: five bytes to copy for the client, a field to decode,
    // store and check for the server.
    for (int i = 0; i < 400; ++i) block += std::string("\x00\x01x\x01y", 5);
    const std::string frame =
        testing::RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block);
    frame_size_ = frame.size();
    for (size_t i = 0; i < requests; ++i) bytes_ += frame;
  }

  // The requests, on the stream ids from `next_id` on, which is left at the next one free.
  const std::string& Renumber(int32_t& next_id) {
    for (size_t at = 0; at < bytes_.size(); at += frame_size_, next_id += 2) {
      for (int i = 0; i < 4; ++i) bytes_[at + 5 + i] = static_cast<char>((next_id >> (24 - 8 * i)) & 0xff);
    }
    return bytes_;
  }

 private:
  std::string bytes_;
  size_t frame_size_ = 0;
};

TEST(EventLoop, AFloodingClientDoesNotStarveAnotherConnection) {
  // Megabytes of requests wait in one client's socket, and another connection's call arrives with
  // them: all of it is written while the loop is held still, so the loop finds both at once,
  // however fast or loaded the machine. The call is answered on the loop, which notes then how much
  // of the flood it has read: one turn's share at most (32 KiB, twice that allowed). A loop that
  // read a socket until it had nothing more would have read the whole flood first.
  Serving serving;
  int flood_server_end = -1;
  base::UniqueFd flooder = serving.Connect(0, &flood_server_end);
  {
    const std::lock_guard lock(serving.probe->mutex);
    serving.probe->measured = flood_server_end;
  }
  base::UniqueFd holder = serving.Connect();
  base::UniqueFd other = serving.Connect();
  H2TestClient holding_client, caller;
  // Each connection is served, so the loop has taken them all in before it is held.
  ASSERT_TRUE(Called(holder.get(), holding_client));
  ASSERT_TRUE(Called(other.get(), caller));
  // A deep socket for the flood (the kernel lets a root test have one).
  const int deep = 16 << 20;
  ASSERT_EQ(::setsockopt(flooder.get(), SOL_SOCKET, SO_SNDBUFFORCE, &deep, sizeof deep), 0);

  std::thread hold([&] {
    EXPECT_TRUE(testing::CallUnary(holder.get(), holding_client, "/test.Probe/Hold", "").has_value());
  });
  ASSERT_TRUE(serving.probe->WaitHolding());
  H2TestClient flood_client;
  std::string flood = flood_client.TakeOutput();
  int32_t next_id = 1;
  flood += Flood(2100).Renumber(next_id);
  ASSERT_GE(flood.size(), size_t{4} << 20);
  ASSERT_EQ(::send(flooder.get(), flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
            static_cast<ssize_t>(flood.size()));
  const int32_t measure = caller.StartRequest("/test.Probe/Measure");
  caller.SendData(measure, testing::GrpcMessage(""), true);
  ASSERT_TRUE(base::WriteAll(other.get(), caller.TakeOutput()).has_value());
  serving.probe->Release();
  hold.join();

  ASSERT_TRUE(Exchanged(other.get(), caller, [&] { return caller.StreamEnded(measure); }));
  std::optional<int> unread;
  {
    const std::lock_guard lock(serving.probe->mutex);
    unread = serving.probe->unread;
  }
  ASSERT_TRUE(unread.has_value());
  EXPECT_LE(flood.size() - static_cast<size_t>(*unread), size_t{64} << 10)
      << "the loop read " << flood.size() - static_cast<size_t>(*unread) << " bytes of the flood before the call";
}

TEST(EventLoop, ALastAnswerReachesASlowReaderWhole) {
  // The server's end of the socket holds little, so when the answer's last frames are made most
  // of them still wait to be sent, and the connection is over on the server's side: they must
  // still all go out before the socket is closed.
  Serving serving;
  LastAnswer answer(serving.Connect(kSmallSendBuffer));
  EXPECT_TRUE(answer.ReadToTheEnd());
}

TEST(EventLoop, AConnectionDrainingItsLastAnswerDoesNotHoldUpAnother) {
  // The draining client stops reading for as long as the other connection's calls take; it would
  // be given an hour.
  ServerOptions options;
  options.drain_timeout = std::chrono::hours(1);
  Serving serving(options);
  LastAnswer answer(serving.Connect(kSmallSendBuffer));
  ASSERT_TRUE(answer.ReadAllBut(kLeftUnread));

  base::UniqueFd other = serving.Connect();
  H2TestClient caller;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Called(other.get(), caller)) << "call " << i;
  EXPECT_TRUE(answer.ReadToTheEnd());
}

TEST(EventLoop, ADrainEndsAtItsDeadlineOrWhenTheClientGoes) {
  // Either way the connection is closed (the server goes idle) long before the other's deadline.
  // The client leaves part of the answer unread for good, so with a deadline of a millisecond it
  // is cut off whenever the deadline comes: while it still reads down, or after.
  struct Case {
    const char* name;
    std::chrono::milliseconds drain_timeout;
    bool client_goes;
  };
  for (const Case& c : {Case{"deadline", std::chrono::milliseconds(1), false},
                        Case{"client gone", std::chrono::hours(1), true}}) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.drain_timeout = c.drain_timeout;
    Serving serving(options);
    LastAnswer answer(serving.Connect(kSmallSendBuffer));
    const bool read_down = answer.ReadAllBut(kLeftUnread);
    if (c.client_goes) {
      ASSERT_TRUE(read_down);
      answer.Close();
    }
    EXPECT_TRUE(serving.WaitIdle(1));
    // Cut off: what was left unread never went out.
    if (!c.client_goes) {
      EXPECT_FALSE(answer.Whole());
    }
  }
}

TEST(EventLoop, PausesAcceptingAfterATemporaryFailureAndServesMeanwhile) {
  Serving serving;
  base::UniqueFd first = serving.Connect();
  H2TestClient first_client;
  ASSERT_TRUE(Called(first.get(), first_client));

  // Out of descriptors until further notice: each failure pauses accepting for longer.
  const auto failing_since = std::chrono::steady_clock::now();
  const int accepts_before = serving.listener.accepts();
  serving.listener.FailEvery(EMFILE);
  base::UniqueFd second = serving.Connect();
  for (int wait = 0; wait < 10000 && serving.listener.accepts() - accepts_before < 8; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Pauses of 5, 10, 20 … 640 ms before the first eight tries, 1 s between the later ones. The
  // bound follows from the time spent, however long that was; retrying at once would have
  // failed thousands of times by now.
  ASSERT_GE(serving.listener.accepts() - accepts_before, 8);
  // The first connection is served while accepting is paused.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Called(first.get(), first_client)) << "call " << i;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - failing_since);
  EXPECT_LE(serving.listener.accepts() - accepts_before, 10 + seconds.count());

  // Once accepting works again, the waiting connection is let in after the pause.
  serving.listener.FailEvery(0);
  H2TestClient second_client;
  EXPECT_TRUE(Called(second.get(), second_client));
}

TEST(EventLoop, EndingDropsEveryConnectionAndWaitsOnlyForTheCalls) {
  // Serving ends with an idle connection, a watcher, a call waiting in its handler and a
  // connection draining to a client that reads nothing (it would be given an hour). Every
  // connection is dropped at once and every stream released; the call runs on until it is let
  // go, and only then is the server idle.
  ServerOptions options;
  options.drain_timeout = std::chrono::hours(1);
  Serving serving(options);
  base::UniqueFd idle = serving.Connect();
  H2TestClient idle_client;
  ASSERT_TRUE(Called(idle.get(), idle_client));

  base::UniqueFd watching = serving.Connect();
  H2TestClient watcher;
  const int32_t watch = watcher.StartRequest("/test.Feed/Follow");
  watcher.SendData(watch, testing::GrpcMessage(testing::StringValueBytes("first")), true);
  ASSERT_TRUE(Exchanged(watching.get(), watcher,
                        [&] { return !testing::StringValues(watcher.StreamFrames(watch)).empty(); }));

  base::UniqueFd busy = serving.Connect();
  H2TestClient busy_client;
  const int32_t wait = busy_client.StartRequest("/test.Echo/Wait");
  busy_client.SendData(wait, testing::GrpcMessage(""), true);
  ASSERT_TRUE(Exchanged(busy.get(), busy_client, [] { return true; }));
  {
    std::unique_lock lock(serving.gate->mutex);
    ASSERT_TRUE(
        serving.gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return serving.gate->waiting == 1; }));
  }

  LastAnswer answer(serving.Connect(kSmallSendBuffer));
  ASSERT_TRUE(answer.ReadAllBut(kLeftUnread));
  const int idle_before = serving.idle();

  const auto served = serving.Stop();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text, "accept: bad file descriptor");
  for (const int fd : {idle.get(), watching.get(), busy.get(), answer.fd()}) EXPECT_TRUE(ClosedByPeer(fd)) << fd;
  EXPECT_EQ(serving.feed->followers(), 0u);
  {
    const std::lock_guard lock(serving.gate->mutex);
    EXPECT_EQ(serving.gate->waiting, 1);
  }
  EXPECT_EQ(serving.idle(), idle_before);
  serving.gate->Release();
  EXPECT_TRUE(serving.WaitIdle(idle_before + 1));
}

}  // namespace
}  // namespace rpc
