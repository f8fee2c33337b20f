// The client side of one HTTP/2 connection that carries one gRPC unary or server-streaming call,
// as a state machine: it yields the bytes to send (preface, SETTINGS, the request) and is fed the
// server's bytes, and never blocks or touches a socket, so tests drive it byte by byte. Not thread-safe: one owner
// (the driver in grpc/client_connection.h, or a test) calls every member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/error.h"
#include "rpc/framing.h"
#include "rpc/header_block_filter.h"
#include "rpc/hpack_decoder.h"
#include "rpc/status.h"

namespace rpc {

using Metadata = HeaderFields;

struct UnaryRequest {
  std::string path;     // "/package.Service/Method"
  std::string message;  // the serialized request, without its 5-byte prefix
  Metadata metadata;    // extra request headers, names in lower case
  std::string authority = "localhost";
};

// How a call ended when the server did not break the protocol.
struct UnaryOutcome {
  enum class End {
    kAnswered,            // the server ended the call with a status
    kClosedAfterRequest,  // the server spoke HTTP/2 and the whole request went out, then the
                          // connection closed with no answer
  };
  End end = End::kAnswered;
  // kAnswered: whether the answer was gRPC's (it carried grpc-status); when it was not, `status`
  // holds a code mapped from the HTTP status and says why.
  bool grpc = true;
  // kAnswered: the server said OK but its message was missing, cut or malformed; `status` then
  // holds Internal and says what was wrong. The conversation broke: the server claimed a success
  // it did not deliver.
  bool message_broken = false;
  Status status;         // kAnswered: grpc-status and the decoded grpc-message
  std::string response;  // kAnswered with kOk: the response message, without its prefix (unary)
};

// Receives each message of a server stream as it arrives, without its prefix.
using MessageSink = std::function<void(std::string message)>;

class UnaryClient {
 public:
  static constexpr size_t kDefaultMaxResponse = 4u << 20;

  // A connection that will carry `request`; the preface, SETTINGS and the request are waiting in
  // the output at once. With `on_message`, the call is server-streaming: each message goes there
  // as it arrives (its size limited by `max_response`), and the outcome carries no response.
  explicit UnaryClient(UnaryRequest request, size_t max_response = kDefaultMaxResponse, MessageSink on_message = {});
  ~UnaryClient();
  UnaryClient(const UnaryClient&) = delete;
  UnaryClient& operator=(const UnaryClient&) = delete;

  // Appends every byte the session has to send now to `out`.
  void TakeOutput(std::string& out);
  // The driver wrote all bytes taken so far: from now on the request counts as sent once its last
  // frame was among them.
  void OnOutputWritten();
  // Consumes bytes received from the server.
  void Feed(std::string_view bytes);
  // The server's side is gone (end of file, or a read or write error).
  void OnPeerClosed();

  // True once the call has an outcome or failed; nothing more needs to be read or written.
  bool Done() const { return state_ == State::kDone; }
  // The outcome, or why the call failed on the wire. Valid once Done().
  const std::expected<UnaryOutcome, base::Error>& Result() const { return result_; }

 private:
  enum class State { kSending, kAwaitingAnswer, kDone };
  struct Callbacks;

  // True while the call has no outcome and the session still reads the server's bytes.
  bool Reading() const;
  // Hands bytes the filter let through (or put in place of a header block) to the session.
  void ToSession(std::string_view bytes);
  // Moves what the session has to send to pending_output_; ends the call when the session
  // ended the connection.
  void Drain();
  void Finish(std::expected<UnaryOutcome, base::Error> result);
  void OnStreamClosed(uint32_t error_code);
  UnaryOutcome AnswerFromHeaders();
  // Reads the DATA bytes of the answer: the one response, or each message of a stream.
  void OnAnswerBytes(std::string_view bytes);

  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session_{nullptr, nghttp2_session_del};
  HeaderBlockFilter header_blocks_;  // reads the answer's header blocks in place of the session
  UnaryRequest request_;
  std::string body_;  // the framed request message
  size_t body_offset_ = 0;
  int32_t stream_id_ = -1;
  State state_ = State::kSending;
  std::string pending_output_;       // drained from the session, not yet taken
  bool last_frame_drained_ = false;  // the request's END_STREAM frame was drained
  bool last_frame_taken_ = false;    // ... and is among the output taken
  bool server_spoke_ = false;      // the server's SETTINGS arrived
  bool answer_started_ = false;    // some frame of the answer began on the stream
  Metadata answer_headers_;        // headers and trailers, in order
  MessageReader response_reader_;
  MessageSink on_message_;  // set for a server-streaming call
  std::string protocol_error_;  // nghttp2's text for the last protocol error it saw
  std::expected<UnaryOutcome, base::Error> result_;
};

// `text` with every "%XX" (two hex digits) turned back into its byte; other bytes stay as they
// are, so a malformed escape is kept verbatim.
std::string PercentDecode(std::string_view text);

}  // namespace rpc
