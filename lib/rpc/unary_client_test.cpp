/*
 * Drives UnaryClient without sockets, against two in-memory servers. EchoServer wraps the real
 * Connection and shows that both ends agree; ScriptedServer is a plain nghttp2 session for answers
 * chosen by the test. A typical test lets Pump carry the request over, makes the server answer and
 * pumps again, since answers are only queued until then. The first Pump is also how ScriptedServer
 * learns the stream id it answers on. Some tests skip Pump and call TakeOutput, OnOutputWritten
 * and OnPeerClosed by hand to stop at a chosen moment.
 */
#include "rpc/unary_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "rpc/connection.h"
#include "support/echo_service.h"
#include "support/h2_test_client.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Moves bytes both ways between a client and a server until neither has more to say. The
// client's output counts as written as soon as the server was fed it. With `byte_by_byte` the
// server's bytes reach the client one at a time.
template <typename Server>
void Pump(UnaryClient& client, Server& server, bool byte_by_byte = false) {
  // A round that moves nothing either way ends the exchange; the bound turns one that never ends
  // into a failure instead of a hang.
  for (int round = 0; round < 1000; ++round) {
    std::string from_client;
    client.TakeOutput(from_client);
    if (!from_client.empty()) {
      server.Feed(from_client);
      // Without this the client would stay in kSending, and a later OnPeerClosed would report a
      // request that was never sent.
      client.OnOutputWritten();
    }
    const std::string from_server = server.TakeOutput();
    if (byte_by_byte) {
      // Single bytes split frame headers, header blocks and message prefixes at every position,
      // which exercises the state the client keeps between Feed calls.
      for (char ch : from_server) client.Feed(std::string_view(&ch, 1));
    } else if (!from_server.empty()) {
      client.Feed(from_server);
    }
    if (from_client.empty() && from_server.empty()) return;
  }
  FAIL() << "the exchange never settled";
}

// The real server connection with the echo service, on a clock that stands still.
class EchoServer {
 public:
  EchoServer() {
    services_->Add(testing::EchoServiceDesc(), gate_);
    connection_ = std::make_unique<Connection>(services_, ServerOptions{}, now_);
  }
  void Feed(std::string_view bytes) { connection_->Feed(bytes, now_); }
  std::string TakeOutput() {
    std::string out;
    connection_->TakeOutput(out);
    return out;
  }
  // Runs and answers every call whose request is complete.
  void AnswerCalls() {
    // The calls run here on the test's own thread, and the answers stay in the connection until
    // the next Pump.
    for (const Call& call : connection_->TakeCalls()) connection_->CompleteCall(call.stream_id, RunCall(call), now_);
  }

 private:
  // Never advanced, so the connection sees the same instant in each call that takes a time.
  TimePoint now_ = TimePoint{} + 1000h;
  std::shared_ptr<ServiceTable> services_ = std::make_shared<ServiceTable>();
  std::shared_ptr<testing::Gate> gate_ = std::make_shared<testing::Gate>();
  std::unique_ptr<Connection> connection_;
};

// A bare nghttp2 server session: records the request and answers with whatever a test submits,
// including answers the real server never gives.
class ScriptedServer {
 public:
  ScriptedServer() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* self) {
          auto& server = *static_cast<ScriptedServer*>(self);
          // The send methods answer on this stream; it stays 0 until the request's HEADERS have
          // been fed.
          server.stream_id = frame->hd.stream_id;
          server.request_headers.emplace(std::string(reinterpret_cast<const char*>(name), name_length),
                                         std::string(reinterpret_cast<const char*>(value), value_length));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t length, void* self) {
          static_cast<ScriptedServer*>(self)->request_body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    // Like the real server, it may send a header block of any length.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // nghttp2 refuses to send header blocks above 64 KiB by default; the tests with 1 MiB messages
    // need this higher limit.
    nghttp2_option_set_max_send_header_block_length(option, size_t{1} << 30);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // Queued at once, so the first Pump gives the client the SETTINGS that mark the server as
    // speaking HTTP/2.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~ScriptedServer() { nghttp2_session_del(session_); }

  void Feed(std::string_view bytes) {
    // A failed assertion here leaves only this method; the test itself goes on with the failure
    // recorded.
    ASSERT_GE(nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  std::string TakeOutput() { return testing::DrainSession(session_); }

  // HEADERS on the request's stream; `end` ends the stream with them.
  void SendHeaders(const Headers& headers, bool end) {
    std::vector<nghttp2_nv> fields;
    for (const auto& [name, value] : headers) {
      // Without the NO_COPY flags nghttp2 copies names and values, so callers may pass
      // temporaries.
      fields.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                  value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_submit_headers(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream_id, nullptr,
                           fields.data(), fields.size(), nullptr);
  }
  // DATA on the request's stream carrying `bytes`; `end` ends the stream with them. The session
  // takes one submission at a time: the last one must have gone out.
  void SendData(const std::string& bytes, bool end) {
    // The session reads the bytes when its output is drained, after this method has returned. Each
    // Body has its own heap allocation, so its address holds while bodies_ grows.
    bodies_.push_back(std::make_unique<Body>(Body{bytes, 0}));
    nghttp2_data_provider provider{};
    provider.source.ptr = bodies_.back().get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      Body& body = *static_cast<Body*>(source->ptr);
      const size_t count = std::min(length, body.bytes.size() - body.sent);
      std::memcpy(buffer, body.bytes.data() + body.sent, count);
      body.sent += count;
      // EOF ends this submission; the stream itself ends only when `end` asked for END_STREAM, so
      // trailers can still follow.
      if (body.sent == body.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    ASSERT_EQ(nghttp2_submit_data(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream_id, &provider), 0);
  }
  void Reset(uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code); }
  // A last_stream_id of 0 says that no stream was handled, so the client's call counts as refused.
  void GoAway(int32_t last_stream_id) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
  }

  int32_t stream_id = 0;
  std::multimap<std::string, std::string> request_headers;
  std::string request_body;

 private:
  struct Body {
    std::string bytes;
    size_t sent;
  };
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Body>> bodies_;  // what DATA frames are sent from, until the end
};

UnaryRequest EchoRequest(const std::string& method, const std::string& value = "x") {
  return UnaryRequest{.path = "/test.Echo/" + method, .message = testing::StringValueBytes(value), .metadata = {}};
}

TEST(UnaryClientWithServer, AnswersCarryTheStatusAndResponse) {
  struct Case {
    const char* method;
    StatusCode code;
    const char* message;
  };
  // The messages hold a percent sign, a line feed and UTF-8 bytes, which gRPC sends
  // percent-encoded in grpc-message; equality shows that the client undoes the encoding.
  for (const Case& c : {Case{"Fail", StatusCode::kUnknown, "download failed: 50% done\n"},
                        Case{"Refuse", StatusCode::kPermissionDenied, "no entry \xc3\xa9t\xc3\xa9"},
                        Case{"Missing", StatusCode::kUnimplemented, "unknown method Missing for service test.Echo"}}) {
    for (const bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + (byte_by_byte ? " byte by byte" : ""));
      EchoServer server;
      UnaryClient client(EchoRequest(c.method));
      Pump(client, server, byte_by_byte);
      server.AnswerCalls();
      Pump(client, server, byte_by_byte);
      ASSERT_TRUE(client.Done());
      ASSERT_TRUE(client.Result()) << client.Result().error().text;
      EXPECT_EQ(client.Result()->end, UnaryOutcome::End::kAnswered);
      EXPECT_EQ(client.Result()->status.code, c.code);
      EXPECT_EQ(client.Result()->status.message, c.message);
    }
  }
}

TEST(UnaryClientWithServer, SuccessCarriesTheResponseMessage) {
  EchoServer server;
  UnaryClient client(EchoRequest("Say", "hello"));
  Pump(client, server);
  EXPECT_FALSE(client.Done());
  server.AnswerCalls();
  Pump(client, server);
  ASSERT_TRUE(client.Done());
  ASSERT_TRUE(client.Result());
  EXPECT_EQ(client.Result()->status.code, StatusCode::kOk);
  EXPECT_EQ(client.Result()->response, testing::StringValueBytes("echo: hello"));
}

TEST(UnaryClientWithServer, ConnectionClosingBeforeAnyAnswerEndsTheCall) {
  // Closed after the whole request reached the server: the outcome a restart produces.
  {
    EchoServer server;
    UnaryClient client(EchoRequest("Wait"));
    // Pump leaves the client in kAwaitingAnswer with the server's SETTINGS seen; AnswerCalls is
    // never called, so no answer begins.
    Pump(client, server);
    ASSERT_FALSE(client.Done());
    client.OnPeerClosed();
    ASSERT_TRUE(client.Done());
    ASSERT_TRUE(client.Result());
    EXPECT_EQ(client.Result()->end, UnaryOutcome::End::kClosedAfterRequest);
  }
  // Closed while the request was still being written: an error, never a restart.
  {
    UnaryClient client(EchoRequest("Wait"));
    std::string out;
    client.TakeOutput(out);
    ASSERT_FALSE(out.empty());
    // The bytes were taken but OnOutputWritten was not called, so the client is still in kSending.
    client.OnPeerClosed();
    ASSERT_TRUE(client.Done());
    ASSERT_FALSE(client.Result());
    EXPECT_EQ(client.Result().error().text, "connection closed before the request was sent");
  }
  // The whole request written, but the peer never said a word of HTTP/2: not a server's restart.
  {
    UnaryClient client(EchoRequest("Wait"));
    std::string out;
    client.TakeOutput(out);
    // A small request fits the default flow-control window, so its last frame went out without
    // hearing from the server, and this call moves the client on to kAwaitingAnswer.
    client.OnOutputWritten();
    client.OnPeerClosed();
    ASSERT_TRUE(client.Done());
    ASSERT_FALSE(client.Result());
    EXPECT_EQ(client.Result().error().text, "connection closed before the server said anything");
  }
}

TEST(UnaryClientScripted, SendsTheRequestWithItsMetadata) {
  ScriptedServer server;
  UnaryRequest request = EchoRequest("Say", "abc");
  request.metadata = {{"x-trace", "7"}};
  UnaryClient client(request);
  Pump(client, server);
  // A multimap compares sorted by name and keeps repeats, so the order on the wire does not
  // matter, but an extra, missing or doubled header fails.
  const std::multimap<std::string, std::string> expected = {
      {":method", "POST"}, {":scheme", "http"},        {":path", "/test.Echo/Say"},         {":authority", "localhost"},
      {"te", "trailers"},  {"x-trace", "7"},           {"content-type", "application/grpc"}};
  EXPECT_EQ(server.request_headers, expected);
  EXPECT_EQ(server.request_body, FrameMessage(testing::StringValueBytes("abc")));
}

TEST(UnaryClientScripted, AnswersWithoutAGrpcStatusGetOne) {
  struct Case {
    Headers headers;
    StatusCode code;
    const char* message;
    bool grpc;  // the answer was gRPC's: it carried grpc-status
    bool message_broken = false;  // it said OK without a whole message
  };
  // "OK" is no number and ends as kUnknown with its message kept; "10" is kAborted, and its cut
  // escape "%2" stays as it is. Status 0 without a message turns into Internal and is marked
  // broken.
  const Case cases[] = {
      {{{":status", "404"}}, StatusCode::kUnimplemented, "unexpected HTTP status 404", false},
      {{{":status", "503"}}, StatusCode::kUnavailable, "unexpected HTTP status 503", false},
      {{{":status", "500"}}, StatusCode::kUnknown, "unexpected HTTP status 500", false},
      {{{":status", "200"}}, StatusCode::kInternal, "the answer carries no grpc-status", false},
      {{{":status", "200"}, {"grpc-status", "OK"}, {"grpc-message", "odd"}}, StatusCode::kUnknown, "odd", true},
      {{{":status", "200"}, {"grpc-status", "10"}, {"grpc-message", "busy%2"}}, StatusCode::kAborted, "busy%2", true},
      {{{":status", "200"}, {"grpc-status", "0"}}, StatusCode::kInternal,
       "the answer ended without a whole response message", true, true},
      // The daemon's own Internal is its verdict, not a broken answer.
      {{{":status", "200"}, {"grpc-status", "13"}, {"grpc-message", "inner"}}, StatusCode::kInternal, "inner", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedServer server;
    UnaryClient client(EchoRequest("Say"));
    Pump(client, server);
    // One header block both opens and ends the answer, so the client must judge it without
    // trailers or DATA.
    server.SendHeaders(c.headers, true);
    Pump(client, server);
    ASSERT_TRUE(client.Done());
    ASSERT_TRUE(client.Result()) << client.Result().error().text;
    EXPECT_EQ(client.Result()->status.code, c.code);
    EXPECT_EQ(client.Result()->status.message, c.message);
    EXPECT_EQ(client.Result()->grpc, c.grpc);
    EXPECT_EQ(client.Result()->message_broken, c.message_broken);
  }
}

TEST(UnaryClientScripted, StatusMessagesArriveWholeHoweverLong) {
  // Letters go out Huffman-coded, "~" and "|" as raw literals; either way a message far above
  // 64 KiB spans many CONTINUATION frames. Escapes are decoded as usual.
  struct Case {
    const char* name;
    std::string unit;
    size_t repeat;
    std::string decoded_unit;
  };
  // Sizes: 16 * 65536 and 4 * 262144 both give 1048576 bytes. The escapes case sends 7 * 200000 =
  // 1400000 bytes, which decode to 3 * 200000 = 600000.
  const Case cases[] = {
      {"short", "abc", 10, "abc"},
      {"100 kB of letters", "abcdefghij", 10000, "abcdefghij"},
      {"1 MiB of letters", "abcdefghijklmnop", 65536, "abcdefghijklmnop"},
      {"1 MiB raw", "~|~|", 262144, "~|~|"},
      {"escapes", "%0A%25x", 200000, "\n%x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message, decoded;
    for (size_t i = 0; i < c.repeat; ++i) message += c.unit, decoded += c.decoded_unit;
    ScriptedServer server;
    UnaryClient client(EchoRequest("Say"));
    Pump(client, server);
    server.SendHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
    // The status comes in a second header block; the client has to keep the fields of both.
    server.SendHeaders({{"grpc-status", "2"}, {"grpc-message", message}}, true);
    Pump(client, server);
    ASSERT_TRUE(client.Done());
    ASSERT_TRUE(client.Result()) << client.Result().error().text;
    EXPECT_EQ(client.Result()->status.code, StatusCode::kUnknown);
    // Sizes first and then a plain comparison: EXPECT_EQ on the texts could print a megabyte on a
    // failure.
    EXPECT_EQ(client.Result()->status.message.size(), decoded.size());
    EXPECT_TRUE(client.Result()->status.message == decoded);
  }
}

TEST(UnaryClientScripted, BrokenAnswersAreErrorsNotOutcomes) {
  struct Case {
    const char* name;
    void (*script)(ScriptedServer&);
    bool close_after;
    const char* error;
  };
  // Reset and GOAWAY end the call by themselves. Headers without END_STREAM leave it open, so the
  // third case needs the close, which finds answer_started_ set.
  const Case cases[] = {
      {"reset", [](ScriptedServer& s) { s.Reset(NGHTTP2_INTERNAL_ERROR); }, false,
       "the server reset the call (INTERNAL_ERROR)"},
      {"refused by GOAWAY", [](ScriptedServer& s) { s.GoAway(0); }, false,
       "the server refused the call (stream refused)"},
      {"closed mid-answer", [](ScriptedServer& s) { s.SendHeaders({{":status", "200"}}, false); }, true,
       "connection closed in the middle of the answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    UnaryClient client(EchoRequest("Say"));
    Pump(client, server);
    c.script(server);
    Pump(client, server);
    if (c.close_after) client.OnPeerClosed();
    ASSERT_TRUE(client.Done());
    ASSERT_FALSE(client.Result());
    EXPECT_EQ(client.Result().error().text, c.error);
  }
}

TEST(UnaryClientScripted, BytesThatAreNotHttp2FailTheCall) {
  UnaryClient client(EchoRequest("Say"));
  std::string out;
  client.TakeOutput(out);
  client.OnOutputWritten();
  // Read as a frame header, the first three bytes "HTT" give a length of 0x485454 = 4740180, far
  // above the default limit of 16384.
  client.Feed("HTTP/1.1 400 Bad Request\r\n\r\n");
  out.clear();
  client.TakeOutput(out);
  ASSERT_TRUE(client.Done());
  ASSERT_FALSE(client.Result());
  // Only the prefix is checked: failures of the header filter and of the session share it.
  EXPECT_TRUE(client.Result().error().text.starts_with("http2: ")) << client.Result().error().text;
}

// A server-streaming call: every message reaches the sink whole and in order, however the DATA
// frames cut them, and the outcome is the trailers' status.
TEST(UnaryClientScripted, AStreamsMessagesArriveOneByOneThenItsStatus) {
  // With their 5-byte prefixes the frames are 8, 5 and 70005 bytes long. The last exceeds the
  // default 65535-byte window, so it arrives whole only after the client's WINDOW_UPDATE travels
  // back, which Pump takes care of.
  const std::string first = FrameMessage("one"), second = FrameMessage(""), third = FrameMessage(std::string(70000, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> data;  // the DATA frames, in order
    Headers trailers;
    StatusCode code;
  };
  // "cut anywhere" splits inside prefixes: 2 bytes of the first, then its other 6, the whole
  // second and 3 bytes of the third (14 together), then the remaining 70002. The last case shows
  // that messages ahead of an error status are still delivered.
  const Case cases[] = {
      {"one frame each", {first, second, third}, {{"grpc-status", "0"}}, StatusCode::kOk},
      {"all in one frame", {first + second + third}, {{"grpc-status", "0"}}, StatusCode::kOk},
      {"cut anywhere", {first.substr(0, 2), first.substr(2) + second + third.substr(0, 3), third.substr(3)},
       {{"grpc-status", "0"}}, StatusCode::kOk},
      {"then a failure", {first + second + third}, {{"grpc-status", "14"}, {"grpc-message", "gone"}},
       StatusCode::kUnavailable},
  };
  for (const Case& c : cases) {
    for (const bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? " byte by byte" : ""));
      ScriptedServer server;
      std::vector<std::string> messages;
      // The sink refers to `messages`, which is declared before the client and so outlives it.
      UnaryClient client(EchoRequest("Follow"), UnaryClient::kDefaultMaxResponse,
                         [&messages](std::string message) { messages.push_back(std::move(message)); });
      Pump(client, server);
      server.SendHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
      // One DATA submission at a time: the session takes the next once the last has gone out.
      for (const std::string& data : c.data) {
        server.SendData(data, false);
        Pump(client, server, byte_by_byte);
      }
      // All messages are in, but the stream is open: the call has its outcome only once the
      // trailers end it.
      EXPECT_FALSE(client.Done());
      // Compared by size first: a failure must not print 70000 bytes.
      ASSERT_EQ(messages.size(), 3u);
      EXPECT_TRUE(messages == (std::vector<std::string>{"one", "", std::string(70000, 'x')}));
      server.SendHeaders(c.trailers, true);
      Pump(client, server, byte_by_byte);
      ASSERT_TRUE(client.Done());
      ASSERT_TRUE(client.Result()) << client.Result().error().text;
      EXPECT_EQ(client.Result()->status.code, c.code);
      // With a sink the outcome's response stays empty; the messages went there instead.
      EXPECT_EQ(client.Result()->response, "");
    }
  }
}

TEST(UnaryClientScripted, AStreamThatBreaksItsFramingOrStopsShortFails) {
  struct Case {
    const char* name;
    std::string data;
    bool end_with_trailers;
    const char* message;  // of the Internal status the call ends with
  };
  // The first case appends a frame with flag byte 1, length 1 and the byte z; the explicit size 6
  // is needed because the literal contains zero bytes. The second cuts the 10-byte frame of
  // "whole" to 7, the prefix and "wh".
  const Case cases[] = {
      {"compressed", FrameMessage("ok") + std::string("\x01\0\0\0\x01z", 6), false,
       "bad response message: grpc: compressed flag set with identity or empty encoding"},
      {"cut short", FrameMessage("ok") + FrameMessage("whole").substr(0, 7), true,
       "the answer ended in the middle of a message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    std::vector<std::string> messages;
    UnaryClient client(EchoRequest("Follow"), UnaryClient::kDefaultMaxResponse,
                       [&messages](std::string message) { messages.push_back(std::move(message)); });
    Pump(client, server);
    server.SendHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
    server.SendData(c.data, false);
    Pump(client, server);
    // The compressed frame ends the call by itself; the cut one is noticed only when an OK status
    // closes the stream.
    if (c.end_with_trailers) server.SendHeaders({{"grpc-status", "0"}}, true);
    Pump(client, server);
    ASSERT_TRUE(client.Done());
    ASSERT_TRUE(client.Result()) << client.Result().error().text;
    EXPECT_EQ(client.Result()->status.code, StatusCode::kInternal);
    EXPECT_EQ(client.Result()->status.message, c.message);
    EXPECT_TRUE(client.Result()->message_broken);
    // The whole message ahead of the fault was handed on before the call failed.
    EXPECT_EQ(messages, std::vector<std::string>{"ok"});
  }
}

TEST(PercentDecode, UndoesEscapesAndKeepsMalformedOnes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "%4" is too short for two digits and "%zz1" has no hex digits after its percent sign, so both
  // stay; "%c3%A9" mixes letter cases.
  for (const Case& c : {Case{"50%25 done%0A", "50% done\n"}, Case{"%c3%A9", "\xc3\xa9"}, Case{"%", "%"},
                        Case{"%4", "%4"}, Case{"%zz1", "%zz1"}, Case{"plain", "plain"}}) {
    EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace rpc
