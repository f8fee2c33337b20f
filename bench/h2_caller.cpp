/*
 * Sends a gRPC call as one HTTP/2 POST over a connected Unix socket and blocks until its stream
 * closes. nghttp2 does the framing but never touches the socket: flush() carries its output to the
 * socket, and the loop in Call() feeds received bytes back in. Callbacks run only inside those two
 * steps and report through the H2Caller passed as user data, which holds the state of the single
 * call in flight. Connect() must succeed first, since it creates the session.
 */
#include "h2_caller.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace bench {
namespace {

// Limits each wait for readable data, not the whole call: the wait starts afresh whenever bytes
// arrive.
constexpr int kAnswerWaitMillis = 10000;

// The casts only satisfy nghttp2's non-const fields. With no NO_COPY flag, nghttp2 copies name and
// value on submit, so the views need not outlive that call.
nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Caller::Callbacks {
  static H2Caller& self(void* user_data) { return *static_cast<H2Caller*>(user_data); }

  // Runs for leading headers and trailers alike, so a status is picked up from either. Name and
  // value are taken by length, and the message is kept as received, without percent-decoding.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    H2Caller& caller = self(user_data);
    if (frame->hd.stream_id != caller.stream_id_) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == "grpc-status") caller.grpc_status_ = text;
    if (key == "grpc-message") caller.grpc_message_ = text;
    return 0;
  }

  // Ends the loop in Call(). Code 0 is a normal close; any other code is reported there as a
  // reset.
  static int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    H2Caller& caller = self(user_data);
    if (stream_id == caller.stream_id_) {
      caller.closed_ = true;
      caller.reset_code_ = error_code;
    }
    return 0;
  }

  // nghttp2 asks for the body in pieces of at most `length` bytes, so body_sent_ remembers the
  // position between calls. The EOF flag makes nghttp2 end the request side of the stream.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user_data) {
    H2Caller& caller = self(user_data);
    const size_t n = std::min(length, caller.body_.size() - caller.body_sent_);
    std::memcpy(buffer, caller.body_.data() + caller.body_sent_, n);
    caller.body_sent_ += n;
    if (caller.body_sent_ == caller.body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Caller::H2Caller(UniqueFd socket) : socket_(std::move(socket)) {}

H2Caller::~H2Caller() = default;

std::expected<std::unique_ptr<H2Caller>, Error> H2Caller::Connect(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Fail("socket: " + ErrnoText(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address must keep a terminating NUL, so a path that would fill sun_path completely
  // is refused.
  if (path.size() >= sizeof address.sun_path) return Fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(PathErrorText("connect", path, errno));
  }

  std::unique_ptr<H2Caller> caller(new H2Caller(std::move(socket)));
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Fail("nghttp2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onStreamClose);
  nghttp2_session* session = nullptr;
  // The session keeps this raw pointer. It stays valid when the unique_ptr is returned, because
  // the object itself does not move.
  const int made = nghttp2_session_client_new(&session, callbacks, caller.get());
  // The session has its own copy of the callbacks, so they are freed here whether or not creation
  // succeeded.
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return Fail(std::string("nghttp2: ") + nghttp2_strerror(made));
  caller->session_.reset(session);

  if (const int rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0); rv != 0) {
    return Fail(std::string("nghttp2: ") + nghttp2_strerror(rv));
  }
  if (auto flushed = caller->flush(); !flushed) return std::unexpected(flushed.error());
  return caller;
}

std::expected<void, Error> H2Caller::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    // `data` belongs to the session and is valid only until the next mem_send, so the inner loop
    // sends all of it first, across partial sends.
    const ssize_t length = nghttp2_session_mem_send(session_.get(), &data);
    if (length < 0) return Fail(std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(length)));
    if (length == 0) return {};
    for (ssize_t sent = 0; sent < length;) {
      const ssize_t n = ::send(socket_.get(), data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("send: " + ErrnoText(errno));
      sent += n;
    }
  }
}

std::expected<void, Error> H2Caller::Call(const std::string& method, const std::string& request) {
  // The gRPC message: no compression, the big-endian length, the bytes.
  const uint32_t size = static_cast<uint32_t>(request.size());
  // A 300-byte request gets the prefix 0, 0, 0, 1, 44, since 300 = 1 * 256 + 44, making a body of
  // 305 bytes.
  body_.assign({'\0', static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                static_cast<char>(size)});
  body_ += request;
  body_sent_ = 0;
  closed_ = false;
  reset_code_ = 0;
  grpc_status_.clear();
  grpc_message_.clear();

  const nghttp2_nv headers[] = {
      field(":method", "POST"),          field(":scheme", "http"), field(":path", method),
      field(":authority", "localhost"), field("content-type", "application/grpc"), field("te", "trailers"),
  };
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::readBody;
  // This only queues the request; the first flush() below sends it, when stream_id_ is already set
  // for the callbacks to compare.
  stream_id_ = nghttp2_submit_request(session_.get(), nullptr, headers, std::size(headers), &provider, nullptr);
  if (stream_id_ < 0) return Fail(std::string("nghttp2: ") + nghttp2_strerror(stream_id_));

  char buffer[16384];
  while (!closed_) {
    // Flushing on every turn also sends replies nghttp2 queued while reading, and body data that
    // was waiting for a window update.
    if (auto flushed = flush(); !flushed) return flushed;
    pollfd in{socket_.get(), POLLIN, 0};
    const int ready = ::poll(&in, 1, kAnswerWaitMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Fail("no answer within 10s");
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("connection closed by the server");
    const ssize_t used =
        nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
    if (used < 0) return Fail(std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(used)));
  }
  // Acknowledge whatever the answer asked for (SETTINGS, PING) before the next call.
  if (auto flushed = flush(); !flushed) return flushed;
  if (reset_code_ != 0) return Fail("stream reset with code " + std::to_string(reset_code_));
  // A missing status is still the empty string and fails here too.
  if (grpc_status_ != "0") return Fail("grpc-status " + QuoteText(grpc_status_) + ": " + grpc_message_);
  return {};
}

}  // namespace bench
