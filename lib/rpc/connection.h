// One server-side HTTP/2 connection carrying gRPC unary and server-streaming calls, as a state
// machine: it is fed the client's bytes and the time, and yields bytes to send and calls to run. It never blocks and
// never touches a socket, so tests drive it with a fake clock. Not thread-safe: one owner
// (the server's event loop) calls every member.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "rpc/call.h"
#include "rpc/call_context.h"
#include "rpc/framing.h"
#include "rpc/keepalive.h"
#include "rpc/options.h"
#include "rpc/routing.h"

namespace rpc {

class Connection {
 public:
  // A connection accepted at `now` from `peer` (when known). Its first SETTINGS frame is already
  // waiting in the output.
  Connection(std::shared_ptr<const ServiceTable> services, const ServerOptions& options, TimePoint now,
             std::optional<PeerCredentials> peer = std::nullopt);
  // Cancels the context of every call still running; their results are no longer wanted.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Consumes bytes received from the client at `now`.
  void Feed(std::string_view bytes, TimePoint now);

  // Appends bytes to send to `out` until it holds at least `limit` bytes or nothing is left.
  void TakeOutput(std::string& out, size_t limit = SIZE_MAX);

  // The calls whose request is complete, each to be run once and answered with CompleteCall.
  // A call handed out here is answered only by its own result: request data that arrives on
  // its stream afterwards is ignored.
  std::vector<Call> TakeCalls();

  // Answers the call on `stream_id`. Dropped when the call is gone (reset, or answered already).
  void CompleteCall(int32_t stream_id, CallResult result, TimePoint now);

  // Starts the server-streaming call `call` (handed out by TakeCalls; its route has a stream
  // handler): runs the handler here, then sends the response headers and, as the caller's flow
  // control allows, each message its writer holds. `wake` is the writer's: called from any
  // thread when the writer has something new, it must lead to ResumeStream for this stream. A
  // handler that fails ends the call with its status.
  void OpenStream(const Call& call, std::function<void()> wake, TimePoint now);

  // Sends what the writer of the stream `stream_id` holds now; nothing when the stream is gone.
  void ResumeStream(int32_t stream_id, TimePoint now);

  // When OnTimer must next run; nothing while no timer is pending.
  std::optional<TimePoint> NextTimerDeadline() const;
  void OnTimer(TimePoint now);

  // The client's side of the transport is gone (end of file or a read error).
  void OnPeerClosed();

  // True when nothing more will be read or written: close the socket once the output is sent.
  bool Done() const;

 private:
  struct Stream;
  struct Callbacks;

  void Close();
  void CancelAll();
  Stream* FindStream(int32_t stream_id);
  void OnRequestHeaders(int32_t stream_id, Stream& stream);
  void OnRequestData(int32_t stream_id, Stream& stream, std::string_view bytes);
  void OnClientHalfClose(Stream& stream, int32_t stream_id);
  // Ends the call with the status `error` carries (see StatusFromError).
  void AnswerStatus(int32_t stream_id, Stream& stream, const base::Error& error);
  void Reset(int32_t stream_id, Stream& stream, uint32_t error_code);

  std::shared_ptr<const ServiceTable> services_;
  ServerOptions options_;
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
  TimePoint accepted_;
  std::optional<PeerCredentials> peer_;  // given to every call's context
  TimePoint now_;
  std::string greeting_;  // the client's first bytes until they are known to be an HTTP/2 preface
  bool greeting_checked_ = false;
  bool handshake_done_ = false;
  bool closed_ = false;   // the transport is to be dropped now, whatever is left unsent
  bool closing_ = false;  // a final GOAWAY is queued; close once the output is drained
  Keepalive keepalive_;
  PingStrikes ping_strikes_;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<Call> ready_calls_;
};

// The "grpc-message" form of a status message: every byte outside 0x20-0x7E, and every "%",
// written as "%" and two upper-case hex digits; all other bytes stay as they are.
std::string PercentEncode(std::string_view message);

}  // namespace rpc
