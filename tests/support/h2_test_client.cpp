/*
 * Wraps an nghttp2 client session that works purely on memory. Methods that start requests, send
 * data or submit control frames only queue work; TakeOutput turns it into bytes, and Receive
 * parses the peer's bytes. Parsing runs the callbacks, which gather headers and data per stream
 * and append each finished frame to a list in arrival order. The query methods search that list,
 * so their answers change only when bytes are received or frames are taken out. Two free functions
 * build gRPC messages and raw HTTP/2 frames by hand.
 */
#include "support/h2_test_client.h"

#include <algorithm>
#include <cstring>

namespace rpc::testing {
namespace {

// The result borrows both strings, which must outlive the submit call; without no-copy flags
// nghttp2 then makes its own copies. The casts are needed because nghttp2_nv has non-const
// pointers.
nghttp2_nv Field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Functions in the shape of nghttp2's C callbacks, which find their client through the user data
// pointer. Nesting them in the class gives them access to its private members.
struct H2TestClient::Callbacks {
  static H2TestClient& Self(void* user_data) { return *static_cast<H2TestClient*>(user_data); }

  // Runs once per header field, before OnFrame sees the completed block, so fields are parked
  // under their stream until then.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    Self(user_data).partial_headers_[frame->hd.stream_id].emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }

  // One DATA frame may arrive in several chunks, for example when Receive gets it in pieces; they
  // are joined here until OnFrame collects them.
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                         void* user_data) {
    Self(user_data).partial_data_[stream_id].append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2TestClient& self = Self(user_data);
    ReceivedFrame received;
    received.type = frame->hd.type;
    received.flags = frame->hd.flags;
    received.stream_id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        // Moving and erasing together make the next block on this stream, such as the trailers,
        // start empty.
        received.headers = std::move(self.partial_headers_[frame->hd.stream_id]);
        self.partial_headers_.erase(frame->hd.stream_id);
        break;
      case NGHTTP2_DATA:
        received.data = std::move(self.partial_data_[frame->hd.stream_id]);
        self.partial_data_.erase(frame->hd.stream_id);
        break;
      case NGHTTP2_RST_STREAM:
        received.error_code = frame->rst_stream.error_code;
        break;
      case NGHTTP2_GOAWAY:
        received.error_code = frame->goaway.error_code;
        received.last_stream_id = frame->goaway.last_stream_id;
        // nghttp2 owns this memory and lends it only for the callback, hence the copy.
        received.data.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len);
        break;
      case NGHTTP2_PING:
        received.data.assign(reinterpret_cast<const char*>(frame->ping.opaque_data), 8);
        break;
      default:
        break;
    }
    self.frames_.push_back(std::move(received));
    return 0;
  }

  // Supplies request body bytes when the session is drained. With 40000 bytes queued, the end
  // requested and room for 16384 per call, it hands over 16384, 16384 and 7232, and sets EOF with
  // the last.
  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user_data) {
    Outgoing& out = Self(user_data).outgoing_[stream_id];
    const size_t count = std::min(length, out.bytes.size());
    // Parks the stream instead of ending it; nghttp2 does not ask again until SendData resumes it.
    // An empty buffer with `end` set falls through and yields an empty final frame.
    if (count == 0 && !out.end) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buffer, out.bytes.data(), count);
    out.bytes.erase(0, count);
    if (out.bytes.empty() && out.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }
};

H2TestClient::H2TestClient() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrame);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Tests send header lists far above the usual bounds.
  nghttp2_option_set_max_send_header_block_length(option, 64u << 20);
  // The session stores `this` for the callbacks, so the client must stay at its address. It copies
  // the callbacks and options, which is why both can be deleted right after.
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // HTTP/2 requires a SETTINGS frame straight after the client preface; an empty one keeps the
  // protocol defaults.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2TestClient::~H2TestClient() { nghttp2_session_del(session_); }

std::string DrainSession(nghttp2_session* session) {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    // The returned pointer is valid only until the next call, so each piece is copied before
    // asking again. Zero means nothing is left to send; an error ends the loop as well.
    const ssize_t length = nghttp2_session_mem_send(session, &data);
    if (length <= 0) return out;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
}

std::string H2TestClient::TakeOutput() { return DrainSession(session_); }

bool H2TestClient::Receive(std::string_view bytes) {
  // The callbacks run inside this call, so new frames are visible on return. Replies such as
  // SETTINGS and PING acknowledgements are merely queued and need another TakeOutput.
  return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) >= 0;
}

int32_t H2TestClient::StartRequest(std::string_view path, const Headers& extra, std::string_view content_type,
                                   bool with_body) {
  Headers headers;
  if (!content_type.empty()) headers.emplace_back("content-type", std::string(content_type));
  headers.emplace_back("te", "trailers");
  headers.insert(headers.end(), extra.begin(), extra.end());
  // Pseudo-headers must precede regular fields in HTTP/2, so these four go in front of the
  // caller's extras.
  Headers all = {{":method", "POST"}, {":scheme", "http"}, {":path", std::string(path)}, {":authority", "localhost"}};
  all.insert(all.end(), headers.begin(), headers.end());
  return StartRaw(all, with_body);
}

int32_t H2TestClient::StartRaw(const Headers& headers, bool with_body) {
  std::vector<nghttp2_nv> fields;
  for (const auto& [name, value] : headers) fields.push_back(Field(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::ReadBody;
  // With no provider, nghttp2 puts END_STREAM on the HEADERS frame, so the request ends without a
  // body.
  const int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(),
                                                  with_body ? &provider : nullptr, nullptr);
  // Creates an empty entry for the body. ReadBody cannot run before the next drain, and it defers
  // until SendData has added something.
  outgoing_[id];
  return id;
}

void H2TestClient::SendData(int32_t stream_id, std::string_view bytes, bool end_stream) {
  Outgoing& out = outgoing_[stream_id];
  out.bytes.append(bytes);
  // Once set, the end mark stays set, even if a later call passes false.
  out.end = out.end || end_stream;
  // Wakes a stream that ReadBody deferred. If it was not deferred, this fails without effect and
  // the bytes go out at the next regular read.
  nghttp2_session_resume_data(session_, stream_id);
}

void H2TestClient::ResetStream(int32_t stream_id, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void H2TestClient::Ping(uint8_t first_byte) {
  // The remaining seven bytes are zero.
  uint8_t data[8] = {first_byte};
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, data);
}

void H2TestClient::GoAway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
}

std::vector<ReceivedFrame> H2TestClient::StreamFrames(int32_t stream_id) const {
  std::vector<ReceivedFrame> out;
  for (const ReceivedFrame& frame : frames_) {
    if (frame.stream_id == stream_id) out.push_back(frame);
  }
  return out;
}

std::vector<ReceivedFrame> H2TestClient::ConnectionFrames(uint8_t type) const {
  std::vector<ReceivedFrame> out;
  for (const ReceivedFrame& frame : frames_) {
    // Stream 0 is the connection itself, where SETTINGS, PING and GOAWAY travel.
    if (frame.stream_id == 0 && frame.type == type) out.push_back(frame);
  }
  return out;
}

bool H2TestClient::StreamEnded(int32_t stream_id) const {
  for (const ReceivedFrame& frame : frames_) {
    if (frame.stream_id != stream_id) continue;
    if (frame.type == NGHTTP2_RST_STREAM) return true;
    // The type check matters because the same flag bit means ACK on SETTINGS and PING frames.
    if ((frame.type == NGHTTP2_HEADERS || frame.type == NGHTTP2_DATA) && (frame.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      return true;
    }
  }
  return false;
}

// Forgets the stream's received frames and any unsent body, so it suits streams that are over;
// StreamEnded answers false for this id afterwards.
std::vector<ReceivedFrame> H2TestClient::TakeStreamFrames(int32_t stream_id) {
  std::vector<ReceivedFrame> taken = StreamFrames(stream_id);
  std::erase_if(frames_, [&](const ReceivedFrame& frame) { return frame.stream_id == stream_id; });
  outgoing_.erase(stream_id);
  return taken;
}

// Puts the five-byte gRPC prefix, a flag and a big-endian length, before the body: 300 bytes with
// flag 0 give 00 00 00 01 2C.
std::string GrpcMessage(std::string_view body, uint8_t flag) {
  const auto length = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(flag), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                  static_cast<char>(length >> 8), static_cast<char>(length)};
  out.append(body);
  return out;
}

// Writes the nine-byte HTTP/2 frame header and the payload without consulting a session, so type,
// flags and stream can be an invalid combination. The length field has 24 bits: an 8-byte payload
// gives 00 00 08. The 0x7F mask clears the reserved top bit of the stream id.
std::string RawFrame(uint8_t type, uint8_t flags, int32_t stream_id, std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                  static_cast<char>(type), static_cast<char>(flags), static_cast<char>((stream_id >> 24) & 0x7F),
                  static_cast<char>(stream_id >> 16), static_cast<char>(stream_id >> 8),
                  static_cast<char>(stream_id)};
  out.append(payload);
  return out;
}

}  // namespace rpc::testing
