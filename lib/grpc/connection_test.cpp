/*
 * Drives a server Connection against an in-memory HTTP/2 client, with no socket or thread
 * involved. Pump carries bytes between the two until both are silent. RunCalls then plays the part
 * of the call runner: it takes the calls the server handed out, runs them on the test's own thread
 * and feeds the results back.
 */
#include "grpc/connection.h"

#include <gtest/gtest.h>

#include "grpc/h2_test_client.h"
#include "grpc/test_service.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using testing::GrpcMessage;
using testing::H2TestClient;
using testing::Headers;
using testing::ReceivedFrame;

// A server connection and a client session joined in memory, on a clock the test moves.
class ConnectionTest : public ::testing::Test {
 protected:
  // The table gets a pointer to gate_, so both live in the fixture; server_ is declared last and
  // therefore destroyed first.
  ConnectionTest() { services_->Add(testing::EchoServiceDesc(), &gate_); }

  void Start() {
    server_ = std::make_unique<Connection>(services_, options_, now_);
    Pump();
  }

  // Moves bytes both ways until neither side has anything more to say.
  void Pump() {
    // The bound turns an exchange that keeps producing bytes into a test failure instead of a
    // hang.
    for (int round = 0; round < 100000; ++round) {
      const std::string from_client = client_.TakeOutput();
      if (!from_client.empty()) server_->Feed(from_client, now_);
      std::string from_server;
      server_->TakeOutput(from_server);
      if (!from_server.empty()) client_.Receive(from_server);
      if (from_client.empty() && from_server.empty()) return;
    }
    FAIL() << "the exchange never settled";
  }

  // Runs every call the server handed out and answers it.
  void RunCalls() {
    for (const Call& call : server_->TakeCalls()) server_->CompleteCall(call.stream_id, RunCall(call), now_);
    Pump();
  }

  TimePoint now_ = TimePoint{} + 1000h;
  ServerOptions options_;
  std::shared_ptr<ServiceTable> services_ = std::make_shared<ServiceTable>();
  testing::Gate gate_;
  H2TestClient client_;
  std::unique_ptr<Connection> server_;
};

[[maybe_unused]] Headers TrailersOnly(const std::string& code, const std::string& message,
                     const std::string& content_type = "application/grpc") {
  return {{":status", "200"}, {"content-type", content_type}, {"grpc-status", code}, {"grpc-message", message}};
}

TEST_F(ConnectionTest, FirstOutputIsTheSettingsFrame) {
  // Start is not used here, because its Pump would take the output before the test could look at
  // it.
  server_ = std::make_unique<Connection>(services_, options_, now_);
  std::string out;
  server_->TakeOutput(out);
  // The length is given explicitly because the literal starts with a NUL, at which a plain C
  // string would already end.
  EXPECT_EQ(out, std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x05\x00\x00\x40\x00", 15));
}

TEST_F(ConnectionTest, SuccessfulCallSendsHeadersMessageAndTrailers) {
  Start();
  const int32_t id = client_.StartRequest("/test.Echo/Say");
  client_.SendData(id, GrpcMessage(testing::StringValueBytes("x")), true);
  Pump();
  RunCalls();
  const auto frames = client_.StreamFrames(id);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, NGHTTP2_HEADERS);
  // The opening headers must leave the stream open, as the message and the trailers still follow;
  // END_STREAM is expected on the last frame.
  EXPECT_EQ(frames[0].flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_EQ(frames[0].headers, (Headers{{":status", "200"}, {"content-type", "application/grpc"}}));
  EXPECT_EQ(frames[1].type, NGHTTP2_DATA);
  EXPECT_EQ(frames[1].data, GrpcMessage(testing::StringValueBytes("echo: x")));
  EXPECT_EQ(frames[2].type, NGHTTP2_HEADERS);
  EXPECT_NE(frames[2].flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_EQ(frames[2].headers, (Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
}

}  // namespace
}  // namespace rpc
