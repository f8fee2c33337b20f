// An HTTP/2 client session for tests and the latency benchmark: it produces the bytes a client
// sends and decodes the frames a server answers with, so tests can drive a server without a
// socket (support/h2_socket.h drives it over one). Not thread-safe: one owner calls every member.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace rpc::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ReceivedFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t stream_id = 0;
  Headers headers;         // HEADERS
  std::string data;        // DATA payload; PING opaque data; GOAWAY debug data
  uint32_t error_code = 0;  // RST_STREAM, GOAWAY
  int32_t last_stream_id = 0;  // GOAWAY
};

// Everything `session` has to send now, drained until nghttp2 has nothing more.
std::string DrainSession(nghttp2_session* session);

class H2TestClient {
 public:
  H2TestClient();
  ~H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  // The client's bytes produced so far (the preface and SETTINGS come first).
  std::string TakeOutput();
  // Decodes bytes from the server; false when the session rejected them.
  bool Receive(std::string_view bytes);

  // Opens a POST request on `path` with gRPC headers plus `extra`; `content_type` empty leaves
  // it out. The body follows through SendData.
  int32_t StartRequest(std::string_view path, const Headers& extra = {},
                       std::string_view content_type = "application/grpc", bool with_body = true);
  // Opens a stream with exactly `headers`; without a body its HEADERS frame ends the stream.
  int32_t StartRaw(const Headers& headers, bool with_body = true);
  void SendData(int32_t stream_id, std::string_view bytes, bool end_stream);
  void ResetStream(int32_t stream_id, uint32_t error_code);
  void Ping(uint8_t first_byte = 0);
  void GoAway();

  const std::vector<ReceivedFrame>& frames() const { return frames_; }
  // The frames received on `stream_id`, in order.
  std::vector<ReceivedFrame> StreamFrames(int32_t stream_id) const;
  // The frames of `type` received on the connection (stream 0).
  std::vector<ReceivedFrame> ConnectionFrames(uint8_t type) const;
  // True once the server ended `stream_id` (END_STREAM) or reset it.
  bool StreamEnded(int32_t stream_id) const;
  // The frames received on `stream_id`, in order; the client forgets them and the stream, so a
  // long-lived connection does not grow with every call.
  std::vector<ReceivedFrame> TakeStreamFrames(int32_t stream_id);

 private:
  struct Outgoing {
    std::string bytes;
    bool end = false;
  };
  struct Callbacks;

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Outgoing> outgoing_;
  std::map<int32_t, Headers> partial_headers_;
  std::map<int32_t, std::string> partial_data_;
  std::vector<ReceivedFrame> frames_;
};

// A gRPC request message: `flag`, the big-endian length of `body`, then `body`.
std::string GrpcMessage(std::string_view body, uint8_t flag = 0);
// A raw frame header and payload.
std::string RawFrame(uint8_t type, uint8_t flags, int32_t stream_id, std::string_view payload);

}  // namespace rpc::testing
