#include "rpc/connection.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "rpc/header_check.h"
#include "rpc/status.h"
#include "rpc/stream_writer.h"
#include "rpc/timeout.h"

namespace rpc {
namespace {

constexpr std::string_view kClientMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeaderLength = 9;
constexpr uint32_t kMaxFrameSize = 16384;
// Name length + value length + 32 per field, over the whole request header block.
constexpr size_t kMaxHeaderListSize = 16u << 20;
constexpr std::string_view kGrpcContentType = "application/grpc";

nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// The response content-type for a request's: the gRPC type, keeping a sub-type the caller named.
// Empty when the request's type is not gRPC.
std::optional<std::string> ResponseContentType(std::string_view request_type) {
  if (!request_type.starts_with(kGrpcContentType)) return std::nullopt;
  if (request_type.size() == kGrpcContentType.size()) return std::string(kGrpcContentType);
  const char separator = request_type[kGrpcContentType.size()];
  if (separator != '+' && separator != ';') return std::nullopt;
  const std::string_view subtype = request_type.substr(kGrpcContentType.size() + 1);
  if (subtype.empty()) return std::string(kGrpcContentType);
  return std::string(kGrpcContentType) + "+" + std::string(subtype);
}

}  // namespace

struct Connection::Stream {
  // kReady: the request is complete and the call waits in ready_calls_ to be handed out.
  // kRunning: the call was handed out; only its own result answers it.
  // kStreaming: a server stream is open; its writer's messages go out until it finishes.
  enum class Phase { kHeaders, kReceiving, kReady, kRunning, kStreaming, kAnswered };

  explicit Stream(size_t max_message) : reader(max_message) {}
  ~Stream() {
    if (writer) writer->Close();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Phase phase = Phase::kHeaders;
  size_t header_list_size = 0;
  std::string path;
  std::optional<std::string> content_type;
  std::string encoding;
  std::optional<std::string> timeout;
  std::string response_content_type;
  Route route;
  CallContext context;
  RequestHeaderCheck check;
  MessageReader reader;
  std::string response;  // the framed response message still to be sent
  size_t response_sent = 0;
  // A server stream's message being sent, shared with the other streams it went to.
  std::shared_ptr<const std::string> stream_message;
  bool deadline_passed = false;  // a server stream past its deadline, told to end
  std::shared_ptr<StreamWriter> writer;  // a server stream's; closed when the stream ends
  StreamHold hold;                       // what the stream handler left; released with the stream
};

// The nghttp2 callbacks, forwarding to the Connection passed as user data.
struct Connection::Callbacks {
  static Connection& Self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void* user_data) {
    Connection& self = Self(user_data);
    self.keepalive_.OnFrameReceived(self.now_);
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Connection& self = Self(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.streams_[frame->hd.stream_id] = std::make_unique<Stream>(self.options_.max_receive_message_size);
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    Connection& self = Self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self.FindStream(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // Keep counting past the limit (without storing) so the whole block is judged once.
    stream->header_list_size += name_length + value_length + 32;
    if (stream->header_list_size > kMaxHeaderListSize) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (!stream->check.Add(key, text)) return 0;
    if (key == ":path") {
      stream->path = std::move(text);
    } else if (key == "content-type") {
      stream->content_type = std::move(text);
    } else if (key == "grpc-encoding") {
      stream->encoding = std::move(text);
    } else if (key == "grpc-timeout") {
      stream->timeout = std::move(text);
    }
    return 0;
  }

  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Connection& self = Self(user_data);
    const int32_t id = frame->hd.stream_id;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (Stream* stream = self.FindStream(id)) {
          if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.OnRequestHeaders(id, *stream);
          if (end_stream) self.OnClientHalfClose(*stream, id);
        }
        break;
      case NGHTTP2_DATA:
        if (Stream* stream = self.FindStream(id); stream != nullptr && end_stream) self.OnClientHalfClose(*stream, id);
        break;
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self.handshake_done_) {
          self.handshake_done_ = true;
          self.keepalive_.OnFrameReceived(self.now_);
        }
        break;
      case NGHTTP2_PING:
        // The acknowledgement is already queued, ahead of any GOAWAY.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self.closing_ &&
            self.ping_strikes_.OnPing(self.now_, !self.streams_.empty())) {
          static constexpr std::string_view kDebug = "too_many_pings";
          nghttp2_submit_goaway(self.session_.get(), NGHTTP2_FLAG_NONE,
                                nghttp2_session_get_last_proc_stream_id(self.session_.get()),
                                NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const uint8_t*>(kDebug.data()),
                                kDebug.size());
          self.closing_ = true;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                         void* user_data) {
    Connection& self = Self(user_data);
    if (Stream* stream = self.FindStream(stream_id)) {
      self.OnRequestData(stream_id, *stream, std::string_view(reinterpret_cast<const char*>(data), length));
    }
    return 0;
  }

  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Connection& self = Self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    self.ping_strikes_.OnHeadersOrDataSent();
    // The call is over on our side; a client still sending is told to stop, without blame.
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Connection& self = Self(user_data);
    const auto found = self.streams_.find(stream_id);
    if (found == self.streams_.end()) return 0;
    found->second->context.Cancel();
    std::erase_if(self.ready_calls_, [stream_id](const Call& call) { return call.stream_id == stream_id; });
    self.streams_.erase(found);
    return 0;
  }

  static ssize_t ReadResponse(nghttp2_session* session, int32_t stream_id, uint8_t* buffer, size_t length,
                              uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Connection& self = Self(user_data);
    Stream* stream = self.FindStream(stream_id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t count = std::min(length, stream->response.size() - stream->response_sent);
    std::memcpy(buffer, stream->response.data() + stream->response_sent, count);
    stream->response_sent += count;
    if (stream->response_sent == stream->response.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const nghttp2_nv trailers[] = {Field("grpc-status", "0"), Field("grpc-message", "")};
      if (nghttp2_submit_trailer(session, stream_id, trailers, 2) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      std::string().swap(stream->response);
    }
    return static_cast<ssize_t>(count);
  }

  // A server stream's body: the message being sent, then the writer's next one, until the
  // writer finishes (the trailers follow) or has nothing yet (deferred until ResumeStream).
  static ssize_t ReadStream(nghttp2_session* session, int32_t stream_id, uint8_t* buffer, size_t length,
                            uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Connection& self = Self(user_data);
    Stream* stream = self.FindStream(stream_id);
    if (stream == nullptr || !stream->writer) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!stream->stream_message || stream->response_sent == stream->stream_message->size()) {
      StreamWriter::Next next = stream->writer->Take();
      if (next.message) {
        stream->stream_message = std::move(next.message);
        stream->response_sent = 0;
      } else if (next.end) {
        stream->stream_message.reset();
        stream->response_sent = 0;
        *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const std::string code = std::to_string(static_cast<int>(next.end->code));
        const std::string message = PercentEncode(next.end->message);
        const nghttp2_nv trailers[] = {Field("grpc-status", code), Field("grpc-message", message)};
        if (nghttp2_submit_trailer(session, stream_id, trailers, 2) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
        stream->phase = Stream::Phase::kAnswered;
        return 0;
      } else {
        stream->stream_message.reset();
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    const std::string& message = *stream->stream_message;
    const size_t count = std::min(length, message.size() - stream->response_sent);
    std::memcpy(buffer, message.data() + stream->response_sent, count);
    stream->response_sent += count;
    return static_cast<ssize_t>(count);
  }
};

Connection::Connection(std::shared_ptr<const ServiceTable> services, const ServerOptions& options, TimePoint now,
                       std::optional<PeerCredentials> peer)
    : services_(std::move(services)),
      options_(options),
      session_(nullptr, nghttp2_session_del),
      accepted_(now),
      peer_(peer),
      now_(now),
      keepalive_(options.keepalive_time, options.keepalive_timeout, now),
      ping_strikes_(options.min_ping_interval_with_calls, options.min_ping_interval_without_calls) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  nghttp2_option* raw_option = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0 || nghttp2_option_new(&raw_option) != 0) {
    nghttp2_session_callbacks_del(raw_callbacks);
    closed_ = true;
    return;
  }
  const std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks(
      raw_callbacks, nghttp2_session_callbacks_del);
  const std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option(raw_option, nghttp2_option_del);
  nghttp2_session_callbacks_set_on_begin_frame_callback(raw_callbacks, Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, Callbacks::OnFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, Callbacks::OnFrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, Callbacks::OnStreamClose);
  // A request header list may reach 16 MiB, which takes up to about a thousand CONTINUATION
  // frames; twice that leaves room to read (and refuse) a list somewhat above the limit.
  nghttp2_option_set_max_continuations(raw_option, 2 * kMaxHeaderListSize / kMaxFrameSize);
  // Request headers are judged here rather than by HTTP rules, which would refuse a ":path"
  // without its leading "/" that gRPC callers may send.
  nghttp2_option_set_no_http_messaging(raw_option, 1);
  // A status message may be far longer than one frame (it can quote the request's path or
  // URL); its header block then goes out with CONTINUATION frames instead of being dropped.
  nghttp2_option_set_max_send_header_block_length(raw_option, kMaxAnswerHeaderBlock);
  // Any number of entries that fits in one frame is accepted in a SETTINGS frame.
  nghttp2_option_set_max_settings(raw_option, kMaxFrameSize / 6 + 1);

  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new2(&session, raw_callbacks, this, raw_option) != 0) {
    closed_ = true;
    return;
  }
  session_.reset(session);
  // No limit on concurrent streams is advertised: a caller may keep as many calls open as it
  // likes, each bounded in memory (one request message, one waiting stream message).
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize}};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) closed_ = true;
}

Connection::~Connection() {
  CancelAll();
  // The session's callbacks must not reach a half-destroyed connection.
  session_.reset();
}

Connection::Stream* Connection::FindStream(int32_t stream_id) {
  const auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second.get();
}

void Connection::CancelAll() {
  for (auto& [id, stream] : streams_) {
    stream->context.Cancel();
    if (stream->writer) stream->writer->Close();
  }
  ready_calls_.clear();
}

void Connection::Close() {
  closed_ = true;
  CancelAll();
}

void Connection::Feed(std::string_view bytes, TimePoint now) {
  now_ = now;
  if (Done() || bytes.empty()) return;
  std::string_view input = bytes;
  if (!greeting_checked_) {
    // A client that does not open with the HTTP/2 preface and a SETTINGS frame gets no answer.
    greeting_.append(bytes);
    const size_t compared = std::min(greeting_.size(), kClientMagic.size());
    if (std::string_view(greeting_).substr(0, compared) != kClientMagic.substr(0, compared)) return Close();
    if (greeting_.size() < kClientMagic.size() + kFrameHeaderLength) return;
    if (static_cast<uint8_t>(greeting_[kClientMagic.size() + 3]) != NGHTTP2_SETTINGS) return Close();
    greeting_checked_ = true;
    input = greeting_;
  }
  const ssize_t consumed =
      nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(input.data()), input.size());
  std::string().swap(greeting_);
  if (consumed < 0) Close();
}

void Connection::TakeOutput(std::string& out, size_t limit) {
  while (!closed_ && out.size() < limit) {
    const uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(session_.get(), &data);
    if (length < 0) return Close();
    if (length == 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
}

std::vector<Call> Connection::TakeCalls() {
  for (const Call& call : ready_calls_) {
    if (Stream* stream = FindStream(call.stream_id)) stream->phase = Stream::Phase::kRunning;
  }
  return std::exchange(ready_calls_, {});
}

bool Connection::Done() const {
  if (closed_) return true;
  const bool want_write = nghttp2_session_want_write(session_.get()) != 0;
  if (closing_) return !want_write;
  return nghttp2_session_want_read(session_.get()) == 0 && !want_write;
}

std::optional<TimePoint> Connection::NextTimerDeadline() const {
  if (Done()) return std::nullopt;
  if (!handshake_done_) return accepted_ + options_.handshake_timeout;
  std::optional<TimePoint> next = keepalive_.Deadline();
  // A server stream ends at its caller's deadline (grpc-timeout), as a call would.
  for (const auto& [id, stream] : streams_) {
    const auto deadline = stream->context.deadline();
    if (stream->phase != Stream::Phase::kStreaming || stream->deadline_passed || !deadline) continue;
    if (!next || *deadline < *next) next = *deadline;
  }
  return next;
}

void Connection::OnTimer(TimePoint now) {
  now_ = now;
  if (Done()) return;
  if (!handshake_done_) {
    if (now >= accepted_ + options_.handshake_timeout) Close();
    return;
  }
  for (const auto& [id, stream] : streams_) {
    const auto deadline = stream->context.deadline();
    if (stream->phase != Stream::Phase::kStreaming || stream->deadline_passed || !deadline || now < *deadline ||
        !stream->writer) {
      continue;
    }
    stream->deadline_passed = true;
    stream->context.Cancel();
    stream->writer->Finish(base::Error(StatusCode::kDeadlineExceeded, "context deadline exceeded"));
    nghttp2_session_resume_data(session_.get(), id);
  }
  switch (keepalive_.OnTimer(now)) {
    case Keepalive::Action::kNone:
      break;
    case Keepalive::Action::kSendPing:
      if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr) != 0) Close();
      break;
    case Keepalive::Action::kClose:
      Close();
      break;
  }
}

void Connection::OnPeerClosed() { Close(); }

void Connection::Reset(int32_t stream_id, Stream& stream, uint32_t error_code) {
  stream.phase = Stream::Phase::kAnswered;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void Connection::OnRequestHeaders(int32_t stream_id, Stream& stream) {
  if (stream.phase != Stream::Phase::kHeaders) return;
  if (stream.header_list_size > kMaxHeaderListSize) return Reset(stream_id, stream, NGHTTP2_FRAME_SIZE_ERROR);
  if (!stream.check.ok()) return Reset(stream_id, stream, NGHTTP2_PROTOCOL_ERROR);
  const auto content_type = ResponseContentType(stream.content_type.value_or(""));
  if (!content_type) return Reset(stream_id, stream, NGHTTP2_INTERNAL_ERROR);
  stream.response_content_type = *content_type;
  std::optional<TimePoint> deadline;
  if (stream.timeout) {
    const auto timeout = ParseTimeout(*stream.timeout);
    if (!timeout) return Reset(stream_id, stream, NGHTTP2_INTERNAL_ERROR);
    // Far-off deadlines are clamped where the clock would overflow.
    const auto room = TimePoint::max() - now_;
    deadline = *timeout >= room ? TimePoint::max() : now_ + std::chrono::duration_cast<Duration>(*timeout);
  }
  stream.context = CallContext(deadline, peer_);
  auto route = services_->Find(stream.path);
  if (!route) return AnswerStatus(stream_id, stream, route.error());
  stream.route = std::move(*route);
  if (!stream.encoding.empty() && stream.encoding != "identity") {
    return AnswerStatus(stream_id, stream,
                        base::Error(StatusCode::kUnimplemented,
                                    "grpc: Decompressor is not installed for grpc-encoding " + base::QuoteText(stream.encoding)));
  }
  stream.phase = Stream::Phase::kReceiving;
}

void Connection::OnRequestData(int32_t stream_id, Stream& stream, std::string_view bytes) {
  // A started call goes on whatever its caller sends next (an update may already be restarting
  // the machine), so the caller's answer must be that call's own result: later bytes are
  // dropped. The session has counted them already, so the flow-control windows still reopen.
  if (stream.phase != Stream::Phase::kReceiving && stream.phase != Stream::Phase::kReady) return;
  switch (stream.reader.Feed(bytes)) {
    case MessageReader::State::kFailed:
      // Not started yet, so nothing has happened on the caller's behalf: refuse the call.
      stream.context.Cancel();
      std::erase_if(ready_calls_, [stream_id](const Call& call) { return call.stream_id == stream_id; });
      AnswerStatus(stream_id, stream, stream.reader.failure());
      break;
    case MessageReader::State::kComplete:
      if (stream.phase == Stream::Phase::kReceiving) {
        stream.phase = Stream::Phase::kReady;
        ready_calls_.push_back(Call{stream_id, stream.route, stream.context, stream.reader.TakeMessage()});
      }
      break;
    case MessageReader::State::kPrefix:
    case MessageReader::State::kBody:
      break;
  }
}

void Connection::OnClientHalfClose(Stream& stream, int32_t stream_id) {
  if (stream.phase != Stream::Phase::kReceiving) return;
  AnswerStatus(stream_id, stream, base::Error(StatusCode::kInternal, "grpc: request stream ended before a complete message"));
}

std::string PercentEncode(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (const char ch : message) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte <= 0x7E && byte != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

void Connection::AnswerStatus(int32_t stream_id, Stream& stream, const base::Error& error) {
  stream.phase = Stream::Phase::kAnswered;
  const Status status = StatusFromError(error);
  const std::string code = std::to_string(static_cast<int>(status.code));
  const std::string message = PercentEncode(status.message);
  const nghttp2_nv fields[] = {Field(":status", "200"), Field("content-type", stream.response_content_type),
                               Field("grpc-status", code), Field("grpc-message", message)};
  if (nghttp2_submit_response(session_.get(), stream_id, fields, 4, nullptr) != 0) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Connection::CompleteCall(int32_t stream_id, CallResult result, TimePoint now) {
  now_ = now;
  if (closed_) return;
  Stream* stream = FindStream(stream_id);
  if (stream == nullptr || stream->phase != Stream::Phase::kRunning) return;
  if (!result) return AnswerStatus(stream_id, *stream, result.error());
  stream->phase = Stream::Phase::kAnswered;
  stream->response = std::move(*result);
  const nghttp2_nv fields[] = {Field(":status", "200"), Field("content-type", stream->response_content_type)};
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::ReadResponse;
  if (nghttp2_submit_response(session_.get(), stream_id, fields, 2, &provider) != 0) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

}  // namespace rpc

namespace rpc {

void Connection::OpenStream(const Call& call, std::function<void()> wake, TimePoint now) {
  now_ = now;
  if (closed_) return;
  Stream* stream = FindStream(call.stream_id);
  if (stream == nullptr || stream->phase != Stream::Phase::kRunning || !call.route.stream) return;
  auto writer = std::make_shared<StreamWriter>(std::move(wake));
  const Decoder decoder = MakeDecoder(call.request);
  std::expected<StreamHold, base::Error> hold = call.route.stream(stream->context, decoder, writer);
  if (!hold) {
    writer->Close();
    return AnswerStatus(call.stream_id, *stream, hold.error());
  }
  stream->phase = Stream::Phase::kStreaming;
  stream->writer = std::move(writer);
  stream->hold = std::move(*hold);
  const nghttp2_nv fields[] = {Field(":status", "200"), Field("content-type", stream->response_content_type)};
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::ReadStream;
  if (nghttp2_submit_response(session_.get(), call.stream_id, fields, 2, &provider) != 0) {
    stream->writer->Close();
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Connection::ResumeStream(int32_t stream_id, TimePoint now) {
  now_ = now;
  if (closed_) return;
  const Stream* stream = FindStream(stream_id);
  if (stream == nullptr || stream->phase != Stream::Phase::kStreaming) return;
  // Fails harmlessly when the stream is not deferred: it is sending, or waits for the window.
  nghttp2_session_resume_data(session_.get(), stream_id);
}

}  // namespace rpc
