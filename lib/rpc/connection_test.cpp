/*
 * Drives one Connection against an in-memory HTTP/2 client and checks the frames the client
 * receives, with no socket, thread or real clock. A test queues requests on the client, Pump
 * carries bytes both ways until both sides fall silent, and RunCalls or OpenStreams plays the part
 * of the serving task for the calls handed out. Time moves only when a test changes now_ or passes
 * a later time to OnTimer, so timeouts are checked to the millisecond. Server streams share one
 * Feed, whose wake-ups are collected and acted on only when the test resumes them.
 */
#include "rpc/connection.h"

#include <gtest/gtest.h>

#include "support/echo_service.h"
#include "support/feed_service.h"
#include "support/h2_test_client.h"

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
  // The services are registered before a connection exists, because each Connection takes the
  // table as const. The table, the gate and the feed outlive Restart, so a follower left over from
  // an earlier connection would still be counted.
  ConnectionTest() {
    services_->Add(testing::EchoServiceDesc(), gate_);
    services_->Add(testing::FeedServiceDesc(), feed_);
  }

  // Options must be set before this call, since the connection holds its own ServerOptions. Pump
  // then carries the settings exchange, so on return the handshake is complete and the handshake
  // timer no longer runs. Tests of the handshake itself build the connection by hand instead.
  void Start() {
    server_ = std::make_unique<Connection>(services_, options_, now_);
    Pump();
  }

  // A fresh client on a fresh connection.
  void Restart() {
    // The client has to be replaced along with the server: its session holds header compression
    // state, stream ids and windows that belong to the old connection.
    client_ = std::make_unique<H2TestClient>();
    Start();
  }

  // Moves bytes both ways until neither side has anything more to say.
  void Pump() {
    // A round that moved bytes may have caused new ones, so the loop ends only after a round in
    // which both sides were silent. The bound turns an endless exchange into a test failure
    // instead of a hang. The clock stands still throughout, so all bytes of one Pump arrive at the
    // same now_.
    for (int round = 0; round < 100000; ++round) {
      const std::string from_client = client_->TakeOutput();
      if (!from_client.empty()) server_->Feed(from_client, now_);
      std::string from_server;
      server_->TakeOutput(from_server);
      if (!from_server.empty()) client_->Receive(from_server);
      if (from_client.empty() && from_server.empty()) return;
    }
    FAIL() << "the exchange never settled";
  }

  // Runs every call the server handed out and answers it.
  void RunCalls() {
    // Calls run here on the test's own thread, one after the other, where ServeConnection would
    // use call workers. A test that needs to act between hand-out and answer calls TakeCalls and
    // CompleteCall itself.
    for (const Call& call : server_->TakeCalls()) server_->CompleteCall(call.stream_id, RunCall(call), now_);
    Pump();
  }

  // Opens every server stream the server handed out, as its task would; their wake-ups are
  // noted in woken_ and answered by ResumeWoken.
  void OpenStreams() {
    for (const Call& call : server_->TakeCalls()) {
      // A failed ASSERT leaves only this function, so the calls after it stay unopened and nothing
      // is pumped, while the test body itself goes on.
      ASSERT_TRUE(call.route.stream);
      // The callback only notes the id, much as the real one only posts to the mailbox. It does
      // not call back into the connection, which may be in the middle of opening this very stream.
      // The id is captured by value because the Call is gone once the loop ends.
      server_->OpenStream(call, [this, id = call.stream_id] { woken_.push_back(id); }, now_);
    }
    Pump();
  }

  void ResumeWoken() {
    // The list is emptied before the first resume, so a wake-up that comes during the loop goes
    // into the fresh list and waits for the next ResumeWoken, and does not disturb the iteration.
    for (const int32_t id : std::exchange(woken_, {})) server_->ResumeStream(id, now_);
    Pump();
  }

  // Starts "/test.Feed/Follow" with `first` as the request's value; the stream is open once
  // OpenStreams ran.
  int32_t Follow(const std::string& first) {
    const int32_t id = client_->StartRequest("/test.Feed/Follow");
    // The request ends with its only message, so the client's side is closed while the server's
    // side stays open for the messages to come.
    client_->SendData(id, GrpcMessage(testing::StringValueBytes(first)), true);
    Pump();
    return id;
  }

  // The values of the messages received on `id`, in order; none may be cut off.
  std::vector<std::string> Values(int32_t id) const {
    // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value; the
    // values are returned even when the check fails.
    bool cut_off = false;
    std::vector<std::string> values = testing::StringValues(client_->StreamFrames(id), &cut_off);
    EXPECT_FALSE(cut_off);
    return values;
  }

  // A fixed starting point makes every deadline an exact sum, so tests compare with equality and
  // need no tolerance.
  TimePoint now_ = TimePoint{} + 1000h;
  ServerOptions options_;
  std::shared_ptr<ServiceTable> services_ = std::make_shared<ServiceTable>();
  std::shared_ptr<testing::Gate> gate_ = std::make_shared<testing::Gate>();
  std::shared_ptr<testing::Feed> feed_ = std::make_shared<testing::Feed>();
  std::vector<int32_t> woken_;
  std::unique_ptr<H2TestClient> client_ = std::make_unique<H2TestClient>();
  // Null until Start, or until a test builds it by hand. Being declared last, it is destroyed
  // first, while woken_, which the wake callbacks append to, still exists.
  std::unique_ptr<Connection> server_;
};

// The expected header list when a call fails before any response header went out: HTTP status and
// gRPC status share one block, which also ends the stream. The message is given as it travels,
// already percent-encoded, and the order of the fields matters in the comparison.
Headers TrailersOnly(const std::string& code, const std::string& message,
                     const std::string& content_type = "application/grpc") {
  return {{":status", "200"}, {"content-type", content_type}, {"grpc-status", code}, {"grpc-message", message}};
}

// SETTINGS with one entry, MAX_FRAME_SIZE 16384, and nothing else: no limit on concurrent streams.
TEST_F(ConnectionTest, FirstOutputIsTheSettingsFrame) {
  // Built without Start, whose Pump would pass the first bytes on to the client before they could
  // be looked at.
  server_ = std::make_unique<Connection>(services_, options_, now_);
  std::string out;
  server_->TakeOutput(out);
  // The explicit length is needed because the literal contains zero bytes, at the first of which a
  // plain string constructor would stop. Fifteen bytes are a 9-byte frame header and one 6-byte
  // entry.
  EXPECT_EQ(out, std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x05\x00\x00\x40\x00", 15));
}

// The frame order that separates a success from a trailers-only failure: the first HEADERS leaves
// the stream open, the message follows, and only the second HEADERS, with the status, ends it. An
// empty grpc-message is sent even on success.
TEST_F(ConnectionTest, SuccessfulCallSendsHeadersMessageAndTrailers) {
  Start();
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(testing::StringValueBytes("x")), true);
  Pump();
  RunCalls();
  const auto frames = client_->StreamFrames(id);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, NGHTTP2_HEADERS);
  EXPECT_EQ(frames[0].flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_EQ(frames[0].headers, (Headers{{":status", "200"}, {"content-type", "application/grpc"}}));
  EXPECT_EQ(frames[1].type, NGHTTP2_DATA);
  EXPECT_EQ(frames[1].data, GrpcMessage(testing::StringValueBytes("echo: x")));
  EXPECT_EQ(frames[2].type, NGHTTP2_HEADERS);
  EXPECT_NE(frames[2].flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_EQ(frames[2].headers, (Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
}

// Whatever stage a call fails at, from parsing its path to running its handler, the client must
// see a single HEADERS frame with END_STREAM and both statuses in it.
TEST_F(ConnectionTest, FailuresBeforeAnythingWasSentAreTrailersOnly) {
  struct Case {
    const char* name;
    std::string path;
    Headers extra;
    std::string body;
    bool end_stream;
    Headers expected;
  };
  const std::string hi = GrpcMessage(testing::StringValueBytes("hi"));
  // The "too large" case sends a bare 5-byte prefix: flag 0 and length 0x00400001, which is
  // 4194305, one above the limit. It leaves the stream open, so the refusal rests on the prefix
  // alone. The two handler errors also show the encoding at work: "%" becomes %25, a newline %0A,
  // and each byte of a two-byte UTF-8 letter is escaped separately.
  const Case cases[] = {
      {"malformed path", "/test.Echo", {}, hi, true, TrailersOnly("8", "malformed method name: \"/test.Echo\"")},
      {"unknown service", "/test.echo/Say", {}, hi, true, TrailersOnly("12", "unknown service test.echo")},
      {"unknown method", "/test.Echo/say", {}, hi, true,
       TrailersOnly("12", "unknown method say for service test.Echo")},
      {"compression", "/test.Echo/Say", {{"grpc-encoding", "gzip"}}, hi, true,
       TrailersOnly("12", "grpc: Decompressor is not installed for grpc-encoding \"gzip\"")},
      {"compressed flag", "/test.Echo/Say", {}, GrpcMessage("x", 1), true,
       TrailersOnly("13", "grpc: compressed flag set with identity or empty encoding")},
      {"payload format", "/test.Echo/Say", {}, GrpcMessage("x", 7), true,
       TrailersOnly("13", "grpc: received unexpected payload format 7")},
      {"too large", "/test.Echo/Say", {}, std::string("\x00\x00\x40\x00\x01", 5), false,
       TrailersOnly("8", "grpc: received message larger than max (4194305 vs. 4194304)")},
      {"no message", "/test.Echo/Say", {}, "", true,
       TrailersOnly("13", "grpc: request stream ended before a complete message")},
      {"short message", "/test.Echo/Say", {}, hi.substr(0, hi.size() - 1), true,
       TrailersOnly("13", "grpc: request stream ended before a complete message")},
      {"two messages", "/test.Echo/Say", {}, hi + hi, true,
       TrailersOnly("13", "grpc: too many request messages for unary RPC")},
      {"undecodable", "/test.Echo/Say", {}, GrpcMessage("\xff"), true,
       TrailersOnly("13", "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data")},
      {"error without status", "/test.Echo/Fail", {}, GrpcMessage(""), true,
       TrailersOnly("2", "download failed: 50%25 done%0A")},
      {"error with status", "/test.Echo/Refuse", {}, GrpcMessage(""), true,
       TrailersOnly("7", "no entry %C3%A9t%C3%A9")},
      {"content sub-type", "agent.OS/x", {{"content-type", "application/grpc+proto"}}, "", true,
       TrailersOnly("12", "unknown service agent.OS", "application/grpc+proto")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Headers extra = c.extra;
    std::string content_type = "application/grpc";
    // A content type in `extra` must come first in the list. It is taken out and passed as
    // StartRequest's own argument, so that the request does not carry the header twice.
    if (!extra.empty() && extra[0].first == "content-type") {
      content_type = extra[0].second;
      extra.erase(extra.begin());
    }
    const int32_t id = client_->StartRequest(c.path, extra, content_type);
    client_->SendData(id, c.body, c.end_stream);
    Pump();
    // Needed for the cases whose error comes from the handler, such as /test.Echo/Fail: those have
    // no answer until the call has run.
    RunCalls();
    const auto frames = client_->StreamFrames(id);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type, NGHTTP2_HEADERS);
    EXPECT_NE(frames[0].flags & NGHTTP2_FLAG_END_STREAM, 0);
    EXPECT_EQ(frames[0].headers, c.expected);
    // A client still sending is stopped without blame; one that has finished is left alone.
    ASSERT_EQ(frames.size(), c.end_stream ? 1u : 2u);
    if (!c.end_stream) {
      EXPECT_EQ(frames[1].type, NGHTTP2_RST_STREAM);
      EXPECT_EQ(frames[1].error_code, NGHTTP2_NO_ERROR);
    }
  }
}

TEST_F(ConnectionTest, StatusMessageAboveSixtyFourKibibytesOfHeadersStillGoesOut) {
  // The trailers-only block outgrows one frame and must go out with CONTINUATION frames, not
  // be dropped and leave the call hanging.
  Start();
  // The answer repeats the service name after "unknown service ", which is 16 bytes, so its
  // message is 65466 bytes long, far more than HTTP/2's default frame size of 16384.
  const std::string service(65450, 's');
  // The final `false` means no body follows: the HEADERS frame itself ends the request.
  const int32_t id = client_->StartRequest("/" + service + "/M", {}, "application/grpc", false);
  Pump();
  const auto frames = client_->StreamFrames(id);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_EQ(frames[0].headers, TrailersOnly("12", "unknown service " + service));
}

TEST_F(ConnectionTest, LargeRequestAndResponseFlowThroughTheWindows) {
  // Both directions are far above the initial 64 KiB flow-control windows.
  Start();
  // A StringValue adds 5 bytes to a text of this size, 1 for the field tag and 4 for the length,
  // so the encoded request is exactly the 4194304 bytes allowed. The answer has "echo: " in front
  // and comes to 4194310, so the test also shows that the request limit is not applied to
  // responses.
  const std::string value(4194304 - 5, 'v');
  const std::string request = testing::StringValueBytes(value);
  ASSERT_EQ(request.size(), 4194304u);
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(request), true);
  Pump();
  RunCalls();
  std::vector<ReceivedFrame> frames = client_->StreamFrames(id);
  // Window updates for the request body are mixed in with the answer, and their number and
  // position are of no interest here. Without them, what remains is headers, DATA frames and
  // trailers.
  std::erase_if(frames, [](const ReceivedFrame& frame) { return frame.type == NGHTTP2_WINDOW_UPDATE; });
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().headers, (Headers{{":status", "200"}, {"content-type", "application/grpc"}}));
  std::string message;
  // The message is spread over many DATA frames, so it is joined before it is compared. None of
  // them may carry END_STREAM, because the trailers still have to follow.
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].type, NGHTTP2_DATA);
    EXPECT_EQ(frames[i].flags & NGHTTP2_FLAG_END_STREAM, 0);
    message += frames[i].data;
  }
  EXPECT_EQ(message, GrpcMessage(testing::StringValueBytes("echo: " + value)));
  EXPECT_NE(frames.back().flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_EQ(frames.back().headers, (Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
}

// With no DATA frame to come, the headers must trigger the answer by themselves. An unknown
// service is reported as such; a known method without a message gets the same error as a body that
// ends too early.
TEST_F(ConnectionTest, HeadersEndingTheStreamAreAnsweredAtOnce) {
  Start();
  const int32_t unknown = client_->StartRequest("/x.Y/Z", {}, "application/grpc", false);
  const int32_t empty = client_->StartRequest("/test.Echo/Say", {}, "application/grpc", false);
  Pump();
  EXPECT_EQ(client_->StreamFrames(unknown).at(0).headers, TrailersOnly("12", "unknown service x.Y"));
  EXPECT_EQ(client_->StreamFrames(empty).at(0).headers,
            TrailersOnly("13", "grpc: request stream ended before a complete message"));
  EXPECT_TRUE(server_->TakeCalls().empty());
}

TEST_F(ConnectionTest, NonGrpcContentTypeResetsWithInternalError) {
  // The near misses matter most: "application/grpcx" shows that a matching prefix is not enough,
  // and "Application/grpc" that the comparison is case-sensitive.
  for (const char* type : {"", "application/json", "application/grpcx", "Application/grpc", "text/plain"}) {
    SCOPED_TRACE(type);
    Restart();
    const int32_t id = client_->StartRequest("/test.Echo/Say", {}, type);
    client_->SendData(id, GrpcMessage(""), true);
    Pump();
    const auto frames = client_->StreamFrames(id);
    // The reset stands alone. A caller that does not speak gRPC gets no gRPC status in headers
    // before it.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);
    EXPECT_EQ(frames[0].error_code, NGHTTP2_INTERNAL_ERROR);
    EXPECT_TRUE(server_->TakeCalls().empty());
  }
}

TEST_F(ConnectionTest, AcceptedContentTypesAndTheResponseType) {
  struct Case {
    const char* request;
    const char* response;
  };
  // What follows "+" or ";" in the request's type is repeated after a "+" in the response, so
  // ";charset=x" comes back as "+charset=x". When nothing follows the "+", the plain type is used.
  for (const Case& c : {Case{"application/grpc", "application/grpc"}, Case{"application/grpc+proto", "application/grpc+proto"},
                        Case{"application/grpc;charset=x", "application/grpc+charset=x"},
                        Case{"application/grpc+", "application/grpc"}}) {
    SCOPED_TRACE(c.request);
    Restart();
    const int32_t id = client_->StartRequest("/test.Echo/Say", {}, c.request);
    client_->SendData(id, GrpcMessage(""), true);
    Pump();
    RunCalls();
    const auto frames = client_->StreamFrames(id);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].headers, (Headers{{":status", "200"}, {"content-type", c.response}}));
  }
}

TEST_F(ConnectionTest, TimeoutSetsOnlyTheDeadline) {
  Start();
  // The unit "m" is milliseconds, so the deadline is 1.5 seconds after the request arrived. As
  // now_ does not move, it can be compared exactly.
  const int32_t timed = client_->StartRequest("/test.Echo/Say", {{"grpc-timeout", "1500m"}});
  client_->SendData(timed, GrpcMessage(""), true);
  const int32_t untimed = client_->StartRequest("/test.Echo/Say");
  client_->SendData(untimed, GrpcMessage(""), true);
  // A timeout that cannot be parsed is not treated as absent: the stream is reset and no call is
  // handed out, which is why only two calls are expected.
  const int32_t malformed = client_->StartRequest("/test.Echo/Say", {{"grpc-timeout", "soon"}});
  client_->SendData(malformed, GrpcMessage(""), true);
  Pump();
  const auto calls = server_->TakeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].context.deadline(), now_ + std::chrono::milliseconds(1500));
  EXPECT_EQ(calls[1].context.deadline(), std::nullopt);
  const auto frames = client_->StreamFrames(malformed);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(frames[0].error_code, NGHTTP2_INTERNAL_ERROR);
}

TEST_F(ConnectionTest, MessageOfExactlyTheLimitGetsThrough) {
  Start();
  const std::string body(4194304, 'a');
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  // The call is never run, so the body need not be a decodable message. Only the framing is
  // tested: the request handed out is the payload without its 5-byte prefix.
  client_->SendData(id, GrpcMessage(body), true);
  Pump();
  const auto calls = server_->TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, body);
}

TEST_F(ConnectionTest, OversizedMessageIsRefusedBeforeItsBody) {
  Start();
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  // Only 1000 bytes are sent, the 5-byte prefix and 995 of the 4194305 bytes it announces, and the
  // stream stays open. An answer at this point shows that the server does not collect the body
  // before it refuses.
  client_->SendData(id, GrpcMessage(std::string(4194305, 'a')).substr(0, 1000), false);
  Pump();
  const auto frames = client_->StreamFrames(id);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].headers, TrailersOnly("8", "grpc: received message larger than max (4194305 vs. 4194304)"));
  EXPECT_EQ(frames[1].type, NGHTTP2_RST_STREAM);
}

TEST_F(ConnectionTest, ResetStreamCancelsTheCallAndDropsItsResult) {
  Start();
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  // The message is complete although the stream stays open, and that is enough for the call to be
  // handed out. The request side is still open when the reset arrives.
  client_->SendData(id, GrpcMessage(""), false);
  Pump();
  auto calls = server_->TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].context.cancelled());
  client_->ResetStream(id, NGHTTP2_CANCEL);
  Pump();
  // The Call held by the test sees the cancellation, so its context shares state with the
  // connection's. This is how a handler on another thread learns that its caller has left.
  EXPECT_TRUE(calls[0].context.cancelled());
  // A worker may finish after the reset, so CompleteCall must accept an id whose stream is gone
  // and send nothing. The reset ends one stream only; the connection stays in use.
  server_->CompleteCall(id, RunCall(calls[0]), now_);
  Pump();
  EXPECT_TRUE(client_->StreamFrames(id).empty());
  EXPECT_FALSE(server_->Done());
}

TEST_F(ConnectionTest, ClosingTheConnectionCancelsEveryCall) {
  Start();
  const int32_t first = client_->StartRequest("/test.Echo/Say");
  client_->SendData(first, GrpcMessage(""), true);
  const int32_t second = client_->StartRequest("/test.Echo/Say");
  client_->SendData(second, GrpcMessage(""), true);
  Pump();
  const auto calls = server_->TakeCalls();
  ASSERT_EQ(calls.size(), 2u);
  // Both calls are already handed out and out of the connection's hands, so cancelling their
  // contexts is all it can still do for them. A result that comes later is accepted and produces
  // no output.
  server_->OnPeerClosed();
  EXPECT_TRUE(server_->Done());
  EXPECT_TRUE(calls[0].context.cancelled());
  EXPECT_TRUE(calls[1].context.cancelled());
  server_->CompleteCall(first, RunCall(calls[0]), now_);
  std::string out;
  server_->TakeOutput(out);
  EXPECT_TRUE(out.empty());
}

TEST_F(ConnectionTest, RequestDataAfterTheCallStartedLeavesItsOutcomeAlone) {
  // Once a call is handed out it runs to its end (an update may restart the machine), so its
  // caller must hear that call's own result, whatever else it sends on the stream.
  struct Case {
    const char* name;
    const char* method;
    std::string late_data;
    bool late_end_stream;
  };
  const std::string hi = GrpcMessage(testing::StringValueBytes("hi"));
  // Most of this data would fail the request if it came before the hand-out, as the table of early
  // failures shows: a second message, flag 7, or a length of 4194305. Three bytes do not even fill
  // a 5-byte prefix. After the hand-out none of it may change the answer.
  const Case cases[] = {
      {"second message, ok", "/test.Echo/Say", hi, true},
      {"second message, error", "/test.Echo/Fail", hi, true},
      {"half a message, stream left open", "/test.Echo/Say", hi.substr(0, 3), false},
      {"bad compressed flag", "/test.Echo/Fail", GrpcMessage("x", 7), true},
      {"oversized prefix", "/test.Echo/Say", std::string("\x00\x00\x40\x00\x01", 5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const int32_t id = client_->StartRequest(c.method);
    client_->SendData(id, GrpcMessage(testing::StringValueBytes("x")), false);
    Pump();
    // TakeCalls is the dividing line. Until then a second message still turns the request into an
    // error; from here on only CompleteCall decides the answer.
    const auto calls = server_->TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    client_->SendData(id, c.late_data, c.late_end_stream);
    Pump();
    EXPECT_FALSE(calls[0].context.cancelled());
    EXPECT_TRUE(client_->StreamFrames(id).empty());
    const CallResult result = RunCall(calls[0]);
    server_->CompleteCall(id, result, now_);
    Pump();
    const auto frames = client_->StreamFrames(id);
    ASSERT_FALSE(frames.empty());
    if (result) {
      // At least three, not exactly three: when the client has left its side open, a RST_STREAM
      // follows the trailers as a fourth frame.
      ASSERT_GE(frames.size(), 3u);
      EXPECT_EQ(frames[0].headers, (Headers{{":status", "200"}, {"content-type", "application/grpc"}}));
      EXPECT_EQ(frames[1].data, GrpcMessage(testing::StringValueBytes("echo: x")));
      EXPECT_EQ(frames[2].headers, (Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
    } else {
      EXPECT_EQ(frames[0].headers, TrailersOnly("2", "download failed: 50%25 done%0A"));
    }
    EXPECT_FALSE(server_->Done());
  }
}

TEST_F(ConnectionTest, LateRequestDataStillOpensTheFlowControlWindow) {
  // Ignored bytes are consumed all the same, or a chatty client would stall the connection.
  Start();
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(""), false);
  Pump();
  const auto calls = server_->TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  // At 200000 bytes this is about three times the initial 65535-byte window. If the ignored bytes
  // were not given back to the connection's window, which all streams share, the next request
  // could not get through.
  client_->SendData(id, std::string(200000, 'z'), true);
  Pump();
  const int32_t next = client_->StartRequest("/test.Echo/Say");
  client_->SendData(next, GrpcMessage(std::string(200000, 'n')), true);
  Pump();
  const auto later = server_->TakeCalls();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].stream_id, next);
  // The first call is answered only after all this traffic, which shows that its stream survived
  // the ignored data.
  server_->CompleteCall(id, RunCall(calls[0]), now_);
  Pump();
  EXPECT_EQ(client_->StreamFrames(id).back().headers, (Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
}

TEST_F(ConnectionTest, SecondMessageBeforeTheCallIsHandedOutIsRefused) {
  // Both messages arrive before the call starts, in separate DATA frames: nothing runs.
  Start();
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(""), false);
  // By now the first message is complete and its call is ready, but TakeCalls has not run. The
  // second message must therefore withdraw a call that is already waiting, not merely fail a
  // half-read request.
  Pump();
  client_->SendData(id, GrpcMessage(""), true);
  Pump();
  EXPECT_TRUE(server_->TakeCalls().empty());
  const auto frames = client_->StreamFrames(id);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].headers, TrailersOnly("13", "grpc: too many request messages for unary RPC"));
}

TEST_F(ConnectionTest, AnsweredStreamStillOpenOnTheClientSideIsReset) {
  Start();
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(testing::StringValueBytes("x")), false);
  Pump();
  RunCalls();
  const auto frames = client_->StreamFrames(id);
  // Headers, message and trailers, then a reset. NO_ERROR tells the client that the answer is
  // complete and that it need not send the rest of its request.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].headers, (Headers{{"grpc-status", "0"}, {"grpc-message", ""}}));
  EXPECT_EQ(frames[3].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(frames[3].error_code, NGHTTP2_NO_ERROR);
}

TEST_F(ConnectionTest, HandshakeMustCompleteInTime) {
  options_.handshake_timeout = std::chrono::milliseconds(50);
  server_ = std::make_unique<Connection>(services_, options_, now_);
  std::string out;
  server_->TakeOutput(out);
  const std::string preface = client_->TakeOutput();
  // Thirty bytes are the 24-byte magic and 6 of the 9 bytes of a frame header, so the greeting is
  // right but the handshake cannot finish.
  server_->Feed(preface.substr(0, 30), now_);  // the magic and part of the SETTINGS frame
  EXPECT_EQ(server_->NextTimerDeadline(), now_ + std::chrono::milliseconds(50));
  // One millisecond early nothing may happen, and at exactly 50 ms the connection must be over: a
  // timer counts as due when its deadline is reached, not only when it is passed.
  server_->OnTimer(now_ + std::chrono::milliseconds(49));
  EXPECT_FALSE(server_->Done());
  server_->OnTimer(now_ + std::chrono::milliseconds(50));
  EXPECT_TRUE(server_->Done());
}

TEST_F(ConnectionTest, CompletedHandshakeStopsTheHandshakeTimer) {
  options_.handshake_timeout = std::chrono::milliseconds(50);
  Start();
  // With the handshake over, the next deadline is that of the keepalive, counted from the client's
  // last bytes. A timer run at the old 50 ms mark must then leave the connection alone.
  EXPECT_EQ(server_->NextTimerDeadline(), now_ + options_.keepalive_time);
  server_->OnTimer(now_ + std::chrono::milliseconds(50));
  EXPECT_FALSE(server_->Done());
}

TEST_F(ConnectionTest, WrongGreetingClosesWithoutAnswer) {
  // One greeting is not HTTP/2 at all. The other has the right magic but continues with a PING
  // frame, where the protocol requires SETTINGS first.
  for (std::string greeting : {std::string("GET / HTTP/1.1\r\n\r\n"),
                               std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + testing::RawFrame(6, 0, 0, "12345678")}) {
    SCOPED_TRACE(greeting);
    server_ = std::make_unique<Connection>(services_, options_, now_);
    std::string out;
    server_->TakeOutput(out);
    server_->Feed(greeting, now_);
    EXPECT_TRUE(server_->Done());
    // The server's SETTINGS frame had already been taken, so clearing the string leaves only what
    // was produced after the wrong greeting, which must be nothing, not even a GOAWAY.
    out.clear();
    server_->TakeOutput(out);
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(ConnectionTest, KeepalivePingsAfterSilenceAndClosesWithoutAnAnswer) {
  options_.keepalive_time = std::chrono::milliseconds(100);
  options_.keepalive_timeout = std::chrono::milliseconds(20);
  Start();
  ASSERT_EQ(server_->NextTimerDeadline(), now_ + std::chrono::milliseconds(100));
  now_ += std::chrono::milliseconds(100);
  server_->OnTimer(now_);
  std::string out;
  server_->TakeOutput(out);
  ASSERT_TRUE(client_->Receive(out));
  const auto pings = client_->ConnectionFrames(NGHTTP2_PING);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].flags, NGHTTP2_FLAG_NONE);
  EXPECT_EQ(pings[0].data, std::string(8, '\0'));
  client_->TakeOutput();  // the client's acknowledgement is lost
  // The answer is due 20 ms after the PING went out. As the acknowledgement was thrown away, the
  // connection ends at exactly that moment.
  now_ += std::chrono::milliseconds(20);
  server_->OnTimer(now_);
  EXPECT_TRUE(server_->Done());
}

TEST_F(ConnectionTest, AnsweredKeepalivePingKeepsTheConnection) {
  options_.keepalive_time = std::chrono::milliseconds(100);
  options_.keepalive_timeout = std::chrono::milliseconds(20);
  Start();
  now_ += std::chrono::milliseconds(100);
  server_->OnTimer(now_);
  now_ += std::chrono::milliseconds(5);
  Pump();  // the PING goes out and its acknowledgement comes back
  // The acknowledgement arrives 5 ms after the PING and starts a new 100 ms wait from its own
  // arrival. The timer run 20 ms later lies beyond the time allowed for an answer, yet closes
  // nothing, since the answer has come.
  EXPECT_EQ(server_->NextTimerDeadline(), now_ + std::chrono::milliseconds(100));
  now_ += std::chrono::milliseconds(20);
  server_->OnTimer(now_);
  EXPECT_FALSE(server_->Done());
}

TEST_F(ConnectionTest, PingFloodGetsGoAwayEnhanceYourCalm) {
  Start();
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(""), true);
  Pump();
  RunCalls();  // the answer forgives, and the next PING is not judged
  // The first PING is free, and the next two come too early but are tolerated. The fourth is one
  // too many, although nothing else is wrong with the connection.
  for (int i = 0; i < 3; ++i) {
    client_->Ping(static_cast<uint8_t>(i));
    now_ += std::chrono::seconds(1);
    Pump();
  }
  EXPECT_FALSE(server_->Done());
  client_->Ping(9);
  Pump();
  EXPECT_TRUE(server_->Done());
  const auto& frames = client_->frames();
  ASSERT_GE(frames.size(), 2u);
  // The offending PING is still acknowledged, and the GOAWAY comes right after it as the last
  // frame. Its last stream id names the call that was served, so the client can tell that this
  // request was processed.
  const ReceivedFrame& ack = frames[frames.size() - 2];
  EXPECT_EQ(ack.type, NGHTTP2_PING);
  EXPECT_EQ(ack.flags, NGHTTP2_FLAG_ACK);
  EXPECT_EQ(static_cast<uint8_t>(ack.data[0]), 9);
  const ReceivedFrame& goaway = frames.back();
  EXPECT_EQ(goaway.type, NGHTTP2_GOAWAY);
  EXPECT_EQ(goaway.error_code, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(goaway.data, "too_many_pings");
  EXPECT_EQ(goaway.last_stream_id, id);
  EXPECT_EQ(client_->ConnectionFrames(NGHTTP2_PING).size(), 4u);
}

TEST_F(ConnectionTest, OnlyWhatTheServerSendsClearsPingStrikes) {
  // A request arriving between early PINGs is no excuse: only the server's HEADERS or DATA are.
  Start();
  // These three PINGs use up what is tolerated, as in the flood test. If the request below cleared
  // the count, the fourth PING would be harmless and the connection would stay open.
  for (int i = 0; i < 3; ++i) {
    client_->Ping(static_cast<uint8_t>(i));
    now_ += std::chrono::seconds(1);
    Pump();
  }
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(""), true);
  Pump();
  ASSERT_EQ(server_->TakeCalls().size(), 1u);  // held: the server sends nothing for it
  EXPECT_FALSE(server_->Done());
  client_->Ping(3);
  Pump();
  EXPECT_TRUE(server_->Done());
  const auto goaways = client_->ConnectionFrames(NGHTTP2_GOAWAY);
  ASSERT_EQ(goaways.size(), 1u);
  EXPECT_EQ(goaways[0].error_code, NGHTTP2_ENHANCE_YOUR_CALM);
}

TEST_F(ConnectionTest, AnyClientFrameRestartsTheKeepaliveWait) {
  options_.keepalive_time = std::chrono::milliseconds(100);
  Start();
  // The wait had 40 ms left. The request's frames start it afresh, so the next PING is due at 160
  // ms instead of 100, and a timer run at 159 ms sends nothing.
  now_ += std::chrono::milliseconds(60);
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(""), false);
  Pump();
  EXPECT_EQ(server_->NextTimerDeadline(), now_ + std::chrono::milliseconds(100));
  server_->OnTimer(now_ + std::chrono::milliseconds(99));
  std::string out;
  server_->TakeOutput(out);
  EXPECT_TRUE(out.empty());
}

TEST_F(ConnectionTest, PingsFarEnoughApartAreFine) {
  // No call is open in this test, so this interval is the one that applies. The PINGs come exactly
  // 10 ms apart, which shows that a gap equal to the minimum is long enough.
  options_.min_ping_interval_without_calls = std::chrono::milliseconds(10);
  Start();
  for (int i = 0; i < 10; ++i) {
    client_->Ping();
    now_ += std::chrono::milliseconds(10);
    Pump();
  }
  EXPECT_FALSE(server_->Done());
  EXPECT_EQ(client_->ConnectionFrames(NGHTTP2_PING).size(), 10u);
}

TEST_F(ConnectionTest, OversizedFrameClosesTheConnection) {
  Start();
  // One byte more than the 16384 the server announced as its largest frame. The frame is built by
  // hand and fed directly, past the client session.
  server_->Feed(testing::RawFrame(NGHTTP2_PING, 0, 0, std::string(16385, 'p')), now_);
  std::string out;
  // The output is drained before the check, because a connection with a last GOAWAY queued is done
  // only once that has been taken.
  server_->TakeOutput(out);
  EXPECT_TRUE(server_->Done());
}

TEST_F(ConnectionTest, HeaderListAboveSixteenMebibytesResetsTheStream) {
  Start();
  Headers big;
  // Three hundred values of 60000 bytes make 18000000, above the limit of 16777216, while the 200
  // sent on the second stream make 12000000 and pass. Header compression state is shared by the
  // whole connection, so the refused block must still be decoded, or the next request's headers
  // would be misread.
  for (int i = 0; i < 300; ++i) big.emplace_back("x-filler-" + std::to_string(i), std::string(60000, 'v'));
  const int32_t id = client_->StartRequest("/test.Echo/Say", big);
  client_->SendData(id, GrpcMessage(""), true);
  const int32_t fine = client_->StartRequest("/test.Echo/Say", Headers(big.begin(), big.begin() + 200));
  client_->SendData(fine, GrpcMessage(""), true);
  Pump();
  const auto frames = client_->StreamFrames(id);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(frames[0].error_code, NGHTTP2_FRAME_SIZE_ERROR);
  EXPECT_EQ(server_->TakeCalls().size(), 1u);
}

TEST_F(ConnectionTest, ClientGoAwayLetsRunningCallsFinishThenCloses) {
  Start();
  const int32_t id = client_->StartRequest("/test.Echo/Say");
  client_->SendData(id, GrpcMessage(""), true);
  client_->GoAway();
  Pump();
  // The GOAWAY alone does not end the connection while a call is unanswered. Once the answer has
  // been sent in full, nothing is left to wait for and the connection is done.
  EXPECT_FALSE(server_->Done());
  RunCalls();
  EXPECT_EQ(client_->StreamFrames(id).size(), 3u);
  EXPECT_TRUE(server_->Done());
}

TEST_F(ConnectionTest, MalformedHeaderBlockResetsWithProtocolError) {
  Start();
  // HTTP/2 requires pseudo-headers to come before regular ones, and here ":scheme" follows
  // "content-type". The fault concerns a single stream, so the request sent after it on the same
  // connection must still be served.
  const int32_t id = client_->StartRaw({{":method", "POST"},
                                        {":path", "/test.Echo/Say"},
                                        {"content-type", "application/grpc"},
                                        {":scheme", "http"}});
  client_->SendData(id, GrpcMessage(""), true);
  const int32_t fine = client_->StartRequest("/test.Echo/Say");
  client_->SendData(fine, GrpcMessage(""), true);
  Pump();
  const auto frames = client_->StreamFrames(id);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(frames[0].error_code, NGHTTP2_PROTOCOL_ERROR);
  const auto calls = server_->TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stream_id, fine);
}

TEST_F(ConnectionTest, ServerStreamSendsEachMessageThenTheTrailers) {
  struct Case {
    const char* name;
    std::optional<base::Error> end;
    Headers trailers;
  };
  const Case cases[] = {
      {"ok", std::nullopt, {{"grpc-status", "0"}, {"grpc-message", ""}}},
      {"failed", base::Error(base::StatusCode::kUnavailable, "gone 100%"), {{"grpc-status", "14"}, {"grpc-message", "gone 100%25"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const int32_t id = Follow("first");
    OpenStreams();
    for (const char* value : {"second", "third"}) {
      EXPECT_EQ(feed_->Publish(value), 1u);
      // Resuming after every message is what lets each one through; messages that pile up without
      // a resume replace one another. Publish returns how many followers it reached, here the one
      // stream.
      ResumeWoken();
    }
    EXPECT_EQ(Values(id), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_FALSE(client_->StreamEnded(id));
    feed_->Finish(c.end);
    ResumeWoken();
    const auto frames = client_->StreamFrames(id);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().headers, (Headers{{":status", "200"}, {"content-type", "application/grpc"}}));
    EXPECT_EQ(frames.back().headers, c.trailers);
    EXPECT_NE(frames.back().flags & NGHTTP2_FLAG_END_STREAM, 0);
    // A finished stream takes nothing more, and its hold goes with the stream.
    EXPECT_EQ(feed_->Publish("late"), 0u);
    EXPECT_EQ(feed_->followers(), 0u);
  }
}

// A server stream keeps its caller's grpc-timeout as a call does: at the deadline it ends with
// DeadlineExceeded, and the connection's timer says when that is.
TEST_F(ConnectionTest, ServerStreamEndsAtItsCallersDeadline) {
  Start();
  // The unit "S" is seconds, so the stream has to end at now_ + 2s.
  const int32_t id = client_->StartRequest("/test.Feed/Follow", {{"grpc-timeout", "2S"}});
  client_->SendData(id, GrpcMessage(testing::StringValueBytes("first")), true);
  Pump();
  OpenStreams();
  const auto deadline = server_->NextTimerDeadline();
  ASSERT_TRUE(deadline);
  // Not an equality, because the connection has one deadline for all its timers and another may be
  // due sooner.
  EXPECT_LE(*deadline, now_ + 2s);
  server_->OnTimer(now_ + 1s);
  Pump();
  EXPECT_FALSE(client_->StreamEnded(id));
  now_ += 2s;
  server_->OnTimer(now_);
  Pump();
  ResumeWoken();
  ASSERT_TRUE(client_->StreamEnded(id));
  const auto frames = client_->StreamFrames(id);
  // The response headers went out when the stream was opened, so the status travels in plain
  // trailers, without ":status" or a content type.
  EXPECT_EQ(frames.back().headers, (Headers{{"grpc-status", "4"}, {"grpc-message", "context deadline exceeded"}}));
  EXPECT_EQ(Values(id), std::vector<std::string>{"first"});
  // Its deadline no longer wakes the connection.
  const auto next = server_->NextTimerDeadline();
  EXPECT_TRUE(!next || *next > now_);
}

TEST_F(ConnectionTest, ServerStreamThatFailsToStartIsTrailersOnly) {
  Start();
  // The feed's handler fails for this value before any response header is sent, so the error can
  // still take the trailers-only form. No follower may be left behind.
  const int32_t id = Follow("refuse");
  OpenStreams();
  const auto frames = client_->StreamFrames(id);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].headers, TrailersOnly("9", "not following"));
  EXPECT_EQ(feed_->followers(), 0u);
}

// No limit on the streams of one connection: a caller that opens 150 at once has every one served,
// each its own first message and the next one published.
TEST_F(ConnectionTest, EveryStreamOpenAtOnceIsServed) {
  Start();
  std::vector<int32_t> ids;
  // Each request is complete when Follow returns, but the calls wait in the connection until
  // OpenStreams takes all 150 together.
  for (int i = 0; i < 150; ++i) ids.push_back(Follow("w" + std::to_string(i)));
  OpenStreams();
  ASSERT_EQ(feed_->followers(), ids.size());
  EXPECT_EQ(feed_->Publish("all"), ids.size());
  ResumeWoken();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Values(ids[i]), (std::vector<std::string>{"w" + std::to_string(i), "all"})) << "stream " << ids[i];
  }
}

TEST_F(ConnectionTest, ServerStreamSendsOnlyTheLatestOfWhatPiledUp) {
  Start();
  const int32_t id = Follow("first");
  OpenStreams();
  // Published while the connection's task is busy elsewhere: only the latest is still there.
  for (const char* value : {"a", "b", "c"}) EXPECT_EQ(feed_->Publish(value), 1u);
  // A single resume after three publications: "c" has replaced "a" and "b". "first" is not
  // affected, since it was sent when the stream was opened.
  ResumeWoken();
  EXPECT_EQ(Values(id), (std::vector<std::string>{"first", "c"}));
}

TEST_F(ConnectionTest, ServerStreamKeepsToTheCallersWindowAndSkipsToTheLatest) {
  // A caller that reads nothing: the server sends no more than the stream's window (64 KiB - 1),
  // however much is published, and keeps only the latest message; once the caller reads, the
  // messages in flight arrive, then the latest.
  Start();
  const int32_t id = Follow("first");
  OpenStreams();
  std::string in_flight;
  constexpr int kMessages = 100;
  const std::string filler(10000, 'x');
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(feed_->Publish(std::to_string(i) + filler), 1u);
    // ResumeWoken is avoided here because its Pump would deliver the output to the client, whose
    // window updates would let the server go on sending.
    for (const int32_t woken : std::exchange(woken_, {})) server_->ResumeStream(woken, now_);
    server_->TakeOutput(in_flight);
  }
  // The window limits only the DATA payload, so 1000 bytes are added for frame headers and the
  // response headers. The lower bound below shows that the window is really used: with messages of
  // about 10000 bytes, some six fit before it closes.
  EXPECT_LT(in_flight.size(), 65535u + 1000u);
  EXPECT_GT(in_flight.size(), 60000u);
  // Only now does the client see the output. Pump takes its window updates back to the server,
  // which can then finish the message it was cut off in and go on to the latest one.
  client_->Receive(in_flight);
  Pump();
  ResumeWoken();
  const std::vector<std::string> values = Values(id);
  ASSERT_GE(values.size(), 3u);
  EXPECT_LT(values.size(), 10u);
  EXPECT_EQ(values.back(), std::to_string(kMessages - 1) + filler);
}

TEST_F(ConnectionTest, CallerEndingAServerStreamReleasesItsHold) {
  struct Case {
    const char* name;
    bool close_connection;  // else the caller resets the stream
  };
  for (const Case c : {Case{"reset", false}, Case{"connection closed", true}}) {
    SCOPED_TRACE(c.name);
    Restart();
    const int32_t id = Follow("first");
    OpenStreams();
    EXPECT_EQ(feed_->followers(), 1u);
    if (c.close_connection) {
      server_->OnPeerClosed();
      // Destroying the connection right after OnPeerClosed is what ServeConnection does when it
      // returns. No follower may outlive it, or the feed would go on publishing to a stream that
      // no longer exists.
      server_.reset();
    } else {
      client_->ResetStream(id, NGHTTP2_CANCEL);
      Pump();
    }
    EXPECT_EQ(feed_->followers(), 0u);
    EXPECT_EQ(feed_->Publish("late"), 0u);
  }
}

TEST_F(ConnectionTest, UnaryCallsGoOnBesideAnOpenServerStream) {
  Start();
  const int32_t stream = Follow("first");
  OpenStreams();
  const int32_t call = client_->StartRequest("/test.Echo/Say");
  client_->SendData(call, GrpcMessage(testing::StringValueBytes("x")), true);
  Pump();
  // OpenStreams has already taken the stream's call, so TakeCalls yields only the unary one here,
  // and the open stream is not run a second time.
  RunCalls();
  EXPECT_TRUE(client_->StreamEnded(call));
  EXPECT_FALSE(client_->StreamEnded(stream));
  EXPECT_EQ(feed_->Publish("second"), 1u);
  ResumeWoken();
  EXPECT_EQ(Values(stream), (std::vector<std::string>{"first", "second"}));
}

TEST(PercentEncode, EscapesPercentAndBytesOutsidePrintableAscii) {
  struct Case {
    std::string_view in;
    const char* out;
  };
  // Space and "~" are the first and last bytes that stay as they are, while 0x1F and 0x7F lie just
  // outside and are escaped. The input with a zero byte needs its explicit length of 4, or the
  // view would end at that byte.
  for (const Case& c : {Case{"plain text ~!", "plain text ~!"}, Case{"100%", "100%25"},
                        Case{"line\nnext\ttab", "line%0Anext%09tab"}, Case{"caf\xc3\xa9", "caf%C3%A9"},
                        Case{std::string_view("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"}, Case{"", ""}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(PercentEncode(c.in), c.out);
  }
}

}  // namespace
}  // namespace rpc
