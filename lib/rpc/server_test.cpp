#include "rpc/server.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "rpc/call_workers.h"
#include "rpc/routing.h"
#include "support/echo_service.h"
#include "support/feed_service.h"
#include "support/h2_socket.h"
#include "support/h2_test_client.h"

namespace rpc {
namespace {

using testing::H2TestClient;

// "test.Status/Fail" fails with the request's value as its text, so a test picks the length and
// content of the status message a call ends with. It keeps no state.
struct StatusService {};

ServiceDesc<StatusService> StatusServiceDesc() {
  const auto fail = [](const std::shared_ptr<StatusService>&, const CallContext&, const Decoder& decode,
                       const UnaryInterceptor*) -> std::expected<MessagePtr, base::Error> {
    google::protobuf::StringValue request;
    if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
    return std::unexpected(base::Error(request.value()));
  };
  return ServiceDesc<StatusService>{.service_name = "test.Status",
                     .handler_type = "test.StatusServer",
                     .methods = {{"Fail", fail}},
                     .streams = {},
                     .metadata = "test/status.proto"};
}

// "test.Quick/Check" answers a request whose value starts with "now" on the connection's thread:
// "now ok" with the response "at once", any other "now…" with that value as its error. Every
// other request runs on a call thread and fails with "ran: <value>". Counts how often each ran.
struct QuickService {
  std::atomic<int> quick_answers{0};
  std::atomic<int> handler_runs{0};
};

ServiceDesc<QuickService> QuickServiceDesc() {
  const auto quick = [](const std::shared_ptr<QuickService>& service, const CallContext&,
                        const Decoder& decode) -> QuickAnswer {
    google::protobuf::StringValue request;
    if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
    if (!request.value().starts_with("now")) return std::nullopt;
    ++service->quick_answers;
    if (request.value() != "now ok") return std::unexpected(base::Error(request.value()));
    auto response = std::make_unique<google::protobuf::StringValue>();
    response->set_value("at once");
    return response;
  };
  const auto check = [](const std::shared_ptr<QuickService>& service, const CallContext&, const Decoder& decode,
                        const UnaryInterceptor*) -> std::expected<MessagePtr, base::Error> {
    ++service->handler_runs;
    google::protobuf::StringValue request;
    if (auto decoded = decode(request); !decoded) return std::unexpected(decoded.error());
    return std::unexpected(base::Error("ran: " + request.value()));
  };
  return ServiceDesc<QuickService>{.service_name = "test.Quick",
                                   .handler_type = "test.QuickServer",
                                   .methods = {{"Check", check, quick}},
                                   .streams = {},
                                   .metadata = "test/quick.proto"};
}

// A server on a Unix socket in a temp dir, serving on a thread of its own; the test ends it by
// removing the listening socket's directory and shutting the socket down.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/grpc_server_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/s.sock";
    auto listener = net::ListenUnix(path_);
    ASSERT_TRUE(listener.has_value());
    listen_fd_ = listener->fd();
    server_.RegisterService(testing::EchoServiceDesc(), gate_);
    server_.RegisterService(StatusServiceDesc(), nullptr);
    server_.RegisterService(QuickServiceDesc(), quick_);
    server_.RegisterService(testing::FeedServiceDesc(), feed_);
    serving_ = std::thread([this, l = std::move(*listener)]() mutable { served_ = server_.Serve(std::move(l)); });
  }

  void TearDown() override {
    gate_->Release();
    // Shutting the listening socket down makes accept fail with a lasting error.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
    std::filesystem::remove_all(dir_);
  }

  base::UniqueFd Connect() { return Connect(path_); }
  static base::UniqueFd Connect(const std::string& path) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Sends the client's output, then reads the server's answer until `done` holds. Fails when the
  // server closes the connection, breaks HTTP/2 or sends nothing for ten seconds.
  static ::testing::AssertionResult Exchange(int fd, H2TestClient& client, const std::function<bool()>& done) {
    if (auto exchanged = testing::Exchange(fd, client, done); !exchanged) {
      return ::testing::AssertionFailure() << exchanged.error().text;
    }
    return ::testing::AssertionSuccess();
  }

  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  const std::shared_ptr<testing::Gate> gate_ = std::make_shared<testing::Gate>();
  const std::shared_ptr<QuickService> quick_ = std::make_shared<QuickService>();
  const std::shared_ptr<testing::Feed> feed_ = std::make_shared<testing::Feed>();
  Server server_;
  std::thread serving_;
  std::expected<void, base::Error> served_;
};

TEST_F(ServerTest, AnswersCallsOverASocket) {
  base::UniqueFd fd = Connect();
  H2TestClient client;
  const int32_t ok = client.StartRequest("/test.Echo/Say");
  client.SendData(ok, testing::GrpcMessage(testing::StringValueBytes("hi")), true);
  const int32_t failed = client.StartRequest("/test.Echo/Fail");
  client.SendData(failed, testing::GrpcMessage(""), true);
  const auto ended = [&](int32_t id) {
    const auto frames = client.StreamFrames(id);
    return !frames.empty() && (frames.back().flags & NGHTTP2_FLAG_END_STREAM) != 0;
  };
  ASSERT_TRUE(Exchange(fd.get(), client, [&] { return ended(ok) && ended(failed); }));

  const auto ok_frames = client.StreamFrames(ok);
  ASSERT_EQ(ok_frames.size(), 3u);
  EXPECT_EQ(ok_frames[1].data, testing::GrpcMessage(testing::StringValueBytes("echo: hi")));
  EXPECT_EQ(ok_frames[2].headers, (testing::Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
  const auto failed_frames = client.StreamFrames(failed);
  ASSERT_EQ(failed_frames.size(), 1u);
  EXPECT_EQ(failed_frames[0].headers, (testing::Headers{{":status", "200"},
                                                        {"content-type", "application/grpc"},
                                                        {"grpc-status", "2"},
                                                        {"grpc-message", "download failed: 50%25 done%0A"}}));
}

TEST_F(ServerTest, QuickAnswersComeBackAsHandlerResultsWouldAndTheRestRunsAsUsual) {
  base::UniqueFd fd = Connect();
  H2TestClient client;
  struct Case {
    std::string request;  // the message bytes
    std::vector<testing::Headers> headers;
    std::string data;  // the response message, framed; "" for none
  };
  const auto status = [](const char* code, const char* message) {
    return testing::Headers{{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", code},
                            {"grpc-message", message}};
  };
  const std::vector<Case> cases = {
      {testing::StringValueBytes("now ok"), {{{":status", "200"}, {"content-type", "application/grpc"}},
                                             {{"grpc-status", "0"}, {"grpc-message", ""}}},
       testing::GrpcMessage(testing::StringValueBytes("at once"))},
      {testing::StringValueBytes("now refused"), {status("2", "now refused")}, ""},
      {testing::StringValueBytes("later"), {status("2", "ran: later")}, ""},
      // Bytes that do not decode are refused by the quick handler as the call itself would refuse them.
      {"\xff", {status("13", "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data")}, ""},
  };
  std::vector<int32_t> streams;
  for (const Case& c : cases) {
    streams.push_back(client.StartRequest("/test.Quick/Check"));
    client.SendData(streams.back(), testing::GrpcMessage(c.request), true);
  }
  const auto ended = [&](int32_t id) {
    const auto frames = client.StreamFrames(id);
    return !frames.empty() && (frames.back().flags & NGHTTP2_FLAG_END_STREAM) != 0;
  };
  ASSERT_TRUE(Exchange(fd.get(), client, [&] { return std::ranges::all_of(streams, ended); }));

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<testing::Headers> headers;
    std::string data;
    for (const auto& frame : client.StreamFrames(streams[i])) {
      if (!frame.headers.empty()) headers.push_back(frame.headers);
      data += frame.data;
    }
    EXPECT_EQ(headers, cases[i].headers);
    EXPECT_EQ(data, cases[i].data);
  }
  EXPECT_EQ(quick_->quick_answers.load(), 2);
  // Only the request the quick handler passed on reached the handler.
  EXPECT_EQ(quick_->handler_runs.load(), 1);
}

TEST_F(ServerTest, AStuckWatcherNeverHoldsUpItsProducerNorTakesAThread) {
  // The watcher reads its first message, then nothing while 128 MiB are published: far beyond its
  // windows and the socket's buffers. Publishing must not wait for it, other callers are served
  // meanwhile, and once it reads again it gets the latest message.
  CallWorkers& workers = CallWorkers::Shared();
  base::UniqueFd stuck = Connect();
  H2TestClient watcher;
  const int32_t id = watcher.StartRequest("/test.Feed/Follow");
  watcher.SendData(id, testing::GrpcMessage(testing::StringValueBytes("first")), true);
  ASSERT_TRUE(Exchange(stuck.get(), watcher, [&] { return !testing::StringValues(watcher.StreamFrames(id)).empty(); }));
  ASSERT_EQ(feed_->followers(), 1u);
  const size_t threads_before = workers.threads_started();

  constexpr int kMessages = 2048;
  const std::string filler(65536, 'x');
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(feed_->Publish(std::to_string(i) + " " + filler), 1u);
  // A stream takes no call thread.
  EXPECT_EQ(workers.threads_started(), threads_before);

  base::UniqueFd other = Connect();
  H2TestClient caller;
  ASSERT_TRUE(testing::CallUnary(other.get(), caller, "/test.Echo/Say", testing::StringValueBytes("hi")).has_value());

  const std::string latest = std::to_string(kMessages - 1) + " " + filler;
  const auto got_latest = [&] {
    const auto values = testing::StringValues(watcher.StreamFrames(id));
    return !values.empty() && values.back() == latest;
  };
  ASSERT_TRUE(Exchange(stuck.get(), watcher, got_latest));
  // What was in flight, then the latest: most messages were skipped.
  EXPECT_LT(testing::StringValues(watcher.StreamFrames(id)).size(), 100u);
  EXPECT_FALSE(watcher.StreamEnded(id));

  // The watcher going away releases its stream.
  stuck.reset();
  for (int wait = 0; wait < 10000 && feed_->followers() != 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(feed_->followers(), 0u);
  EXPECT_EQ(feed_->Publish("late"), 0u);
}

TEST_F(ServerTest, SequentialCallsReuseACallWorker) {
  // Each call is answered, and its worker waiting again, before the next is sent: a server that
  // started a thread per call would start one for each.
  constexpr int kCalls = 10;
  CallWorkers& workers = CallWorkers::Shared();
  base::UniqueFd fd = Connect();
  H2TestClient client;
  const size_t started_before = workers.threads_started();
  for (int i = 0; i < kCalls; ++i) {
    const int32_t id = client.StartRequest("/test.Echo/Say");
    client.SendData(id, testing::GrpcMessage(testing::StringValueBytes("hi")), true);
    const auto ended = [&] {
      const auto frames = client.StreamFrames(id);
      return !frames.empty() && (frames.back().flags & NGHTTP2_FLAG_END_STREAM) != 0;
    };
    ASSERT_TRUE(Exchange(fd.get(), client, ended));
    ASSERT_TRUE(ended());
    for (int wait = 0; wait < 10000 && workers.idle_workers() == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(workers.idle_workers(), 0u);
  }
  EXPECT_LE(workers.threads_started() - started_before, 1u);
}

TEST_F(ServerTest, LargeMessagesCrossTheSocketBothWays) {
  // 4 MiB each way: far beyond the socket buffers and the initial flow-control windows.
  base::UniqueFd fd = Connect();
  H2TestClient client;
  const std::string value(4194304 - 5, 'v');
  const int32_t id = client.StartRequest("/test.Echo/Say");
  client.SendData(id, testing::GrpcMessage(testing::StringValueBytes(value)), true);
  const auto ended = [&] {
    const auto frames = client.StreamFrames(id);
    return !frames.empty() && (frames.back().flags & NGHTTP2_FLAG_END_STREAM) != 0;
  };
  ASSERT_TRUE(Exchange(fd.get(), client, ended));
  ASSERT_TRUE(ended());
  std::string message;
  for (const auto& frame : client.StreamFrames(id)) {
    if (frame.type == NGHTTP2_DATA) message += frame.data;
  }
  EXPECT_EQ(message, testing::GrpcMessage(testing::StringValueBytes("echo: " + value)));
  EXPECT_EQ(client.StreamFrames(id).back().headers, (testing::Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
}

TEST_F(ServerTest, LongStatusMessagesReachTheCallerWhole) {
  // The status header block of the longer ones spans several frames, more than one socket
  // buffer's worth: the server must send all of it without waiting for the client to speak.
  struct Case {
    const char* name;
    std::string text;
    std::string encoded;
  };
  std::string lines;
  for (int i = 0; i < 16000; ++i) lines += "x\n";
  std::string encoded_lines;
  for (int i = 0; i < 16000; ++i) encoded_lines += "x%0A";
  const Case cases[] = {
      {"one frame", std::string(10000, 'm'), std::string(10000, 'm')},
      {"reason phrase of 60,000 characters", std::string(60000, 'r'), std::string(60000, 'r')},
      {"16,000 lines of output", lines, encoded_lines},
  };
  // One case per call of `check`, so a case that fails leaves the others to run.
  const auto check = [&](const Case& c) {
    base::UniqueFd fd = Connect();
    H2TestClient client;
    // The greeting is settled first (a PING answered), so no late frame of the client's can
    // wake the server while its answer is going out.
    client.Ping();
    ASSERT_TRUE(Exchange(fd.get(), client, [&] { return !client.ConnectionFrames(NGHTTP2_PING).empty(); }));
    const int32_t id = client.StartRequest("/test.Status/Fail");
    client.SendData(id, testing::GrpcMessage(testing::StringValueBytes(c.text)), true);
    const auto ended = [&] {
      const auto frames = client.StreamFrames(id);
      return !frames.empty() && (frames.back().flags & NGHTTP2_FLAG_END_STREAM) != 0;
    };
    ASSERT_TRUE(Exchange(fd.get(), client, ended));
    auto frames = client.StreamFrames(id);
    std::erase_if(frames, [](const testing::ReceivedFrame& frame) { return frame.type == NGHTTP2_WINDOW_UPDATE; });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].flags & NGHTTP2_FLAG_END_STREAM, 0);
    const testing::Headers& headers = frames[0].headers;
    ASSERT_EQ(headers.size(), 4u);
    EXPECT_EQ(testing::Headers(headers.begin(), headers.begin() + 3),
              (testing::Headers{{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "2"}}));
    EXPECT_EQ(headers[3].first, "grpc-message");
    // Compared as a whole, reported by length: the texts are too long to print.
    EXPECT_TRUE(headers[3].second == c.encoded)
        << "got " << headers[3].second.size() << " bytes, want " << c.encoded.size();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST_F(ServerTest, SendsItsSettingsBeforeReadingAnything) {
  // A greeting that is not HTTP/2 waits in the socket from the start; a server that read before
  // writing would close without a word. This one sends its SETTINGS, then reads and closes.
  base::UniqueFd fd = Connect();
  const std::string greeting = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL), static_cast<ssize_t>(greeting.size()));
  std::string received;
  for (int round = 0; round < 100; ++round) {
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buffer[64];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x05\x00\x00\x40\x00", 15));
}

TEST_F(ServerTest, EndsServingAndRemovesTheSocketWhenAcceptingFails) {
  ::shutdown(listen_fd_, SHUT_RDWR);
  serving_.join();
  ASSERT_FALSE(served_.has_value());
  // A listening socket that was shut down accepts nothing and reports a hang-up for ever.
  EXPECT_EQ(served_.error().text, "accept: invalid argument");
  EXPECT_FALSE(std::filesystem::exists(path_));
  listen_fd_ = -1;
}

TEST_F(ServerTest, RunsCallsConcurrentlyAndDropsResultsOfVanishedConnections) {
  // Three calls on two connections wait together; the first connection then goes away.
  base::UniqueFd first = Connect();
  base::UniqueFd second = Connect();
  H2TestClient first_client;
  H2TestClient second_client;
  const int32_t abandoned = first_client.StartRequest("/test.Echo/Wait");
  first_client.SendData(abandoned, testing::GrpcMessage(""), true);
  std::vector<int32_t> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(second_client.StartRequest("/test.Echo/Wait"));
    second_client.SendData(kept.back(), testing::GrpcMessage(""), true);
  }
  const auto nothing = [] { return true; };
  ASSERT_TRUE(Exchange(first.get(), first_client, nothing));
  ASSERT_TRUE(Exchange(second.get(), second_client, nothing));
  {
    std::unique_lock lock(gate_->mutex);
    ASSERT_TRUE(gate_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate_->waiting == 3; }));
  }
  first.reset();
  gate_->Release();
  const auto ended = [&](int32_t id) {
    const auto frames = second_client.StreamFrames(id);
    return !frames.empty() && (frames.back().flags & NGHTTP2_FLAG_END_STREAM) != 0;
  };
  ASSERT_TRUE(Exchange(second.get(), second_client, [&] { return ended(kept[0]) && ended(kept[1]); }));
  for (const int32_t id : kept) {
    const auto frames = second_client.StreamFrames(id);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].headers, (testing::Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
  }
}

// A call that holds on until the test lets it go, then notes whether its caller had gone by then.
struct HoldService {
  testing::Gate gate;
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
};

ServiceDesc<HoldService> HoldServiceDesc() {
  const auto hold = [](const std::shared_ptr<HoldService>& service, const CallContext& context, const Decoder&,
                       const UnaryInterceptor*) -> std::expected<MessagePtr, base::Error> {
    {
      std::unique_lock lock(service->gate.mutex);
      ++service->gate.waiting;
      service->gate.changed.notify_all();
      service->gate.changed.wait(lock, [&] { return service->gate.open; });
    }
    if (context.cancelled()) ++service->cancelled;
    ++service->finished;
    // Leaving the gate last: the test may drop its share of the service once every call has left.
    const std::lock_guard lock(service->gate.mutex);
    --service->gate.waiting;
    service->gate.changed.notify_all();
    return std::make_unique<google::protobuf::StringValue>();
  };
  return ServiceDesc<HoldService>{.service_name = "test.Hold",
                                  .handler_type = "test.HoldServer",
                                  .methods = {{"Hold", hold}},
                                  .streams = {},
                                  .metadata = "test/hold.proto"};
}

// True once the peer has closed `fd`; false if it sends nothing more and keeps it open for ten
// seconds.
bool ClosedByPeer(int fd) {
  for (int round = 0; round < 1000; ++round) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST_F(ServerTest, EndsServingOnlyAfterItsRunningCallsAndDropsItsConnections) {
  // Serving ends while calls wait in an implementation that only the server holds, beside an idle
  // connection. The connections are dropped and the calls cancelled at once; Serve returns only
  // once the calls have run to their end, and lets go of the implementation then. Under the
  // address sanitizer this also shows that no call touches anything destroyed.
  auto service = std::make_shared<HoldService>();
  const std::weak_ptr<HoldService> watched = service;
  const std::string hold_path = dir_ + "/hold.sock";
  auto listener = net::ListenUnix(hold_path);
  ASSERT_TRUE(listener.has_value());
  const int hold_listen_fd = listener->fd();
  std::expected<void, base::Error> served;
  int finished_when_served = -1;  // calls that had finished when Serve returned
  std::thread serving([&, implementation = std::move(service), l = std::move(*listener)]() mutable {
    Server server;
    server.RegisterService(HoldServiceDesc(), std::exchange(implementation, {}));
    served = server.Serve(std::move(l));
    if (const auto held = watched.lock()) finished_when_served = held->finished;
  });
  base::UniqueFd idle = Connect(hold_path);
  base::UniqueFd busy = Connect(hold_path);
  H2TestClient idle_client;
  H2TestClient busy_client;
  for (int i = 0; i < 2; ++i) {
    const int32_t id = busy_client.StartRequest("/test.Hold/Hold");
    busy_client.SendData(id, testing::GrpcMessage(""), true);
  }
  const auto nothing = [] { return true; };
  ASSERT_TRUE(Exchange(idle.get(), idle_client, nothing));
  ASSERT_TRUE(Exchange(busy.get(), busy_client, nothing));
  {
    const auto held = watched.lock();
    ASSERT_TRUE(held);
    std::unique_lock lock(held->gate.mutex);
    ASSERT_TRUE(held->gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return held->gate.waiting == 2; }));
  }

  ::shutdown(hold_listen_fd, SHUT_RDWR);
  EXPECT_TRUE(ClosedByPeer(idle.get()));
  EXPECT_TRUE(ClosedByPeer(busy.get()));
  EXPECT_FALSE(std::filesystem::exists(hold_path));
  EXPECT_EQ(watched.lock()->finished, 0);

  {
    const auto held = watched.lock();
    held->gate.Release();
    EXPECT_EQ(held->finished, 2);
    EXPECT_EQ(held->cancelled, 2);
  }
  serving.join();
  EXPECT_EQ(finished_when_served, 2);
  EXPECT_FALSE(served.has_value());
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace rpc
