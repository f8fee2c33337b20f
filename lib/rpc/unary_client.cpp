/*
 * Runs one gRPC call over an nghttp2 client session that sees only byte buffers. The constructor
 * queues SETTINGS and the request; TakeOutput hands out the bytes, and OnOutputWritten must follow
 * the write, since OnPeerClosed judges a lost connection by whether the request went out. Received
 * bytes go from Feed through header_blocks_ to ToSession: header fields collect in
 * answer_headers_, while DATA comes back through the session's callbacks to response_reader_. When
 * the stream closes cleanly, AnswerFromHeaders turns both into an outcome. Outcomes and wire
 * failures alike end in Finish, which moves state_ to kDone.
 */
#include "rpc/unary_client.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "rpc/options.h"

namespace rpc {
namespace {

// Lends the strings' bytes to nghttp2 without copying. The NO_COPY flags oblige the caller to keep
// both strings alive and unchanged until the HEADERS frame has been serialized, so a temporary
// must not be passed.
nghttp2_nv Field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

std::string NghttpText(int code) { return std::string("http2: ") + nghttp2_strerror(code); }

// The status a gRPC client gives an answer that carries an HTTP status other than 200 and no
// grpc-status of its own.
StatusCode CodeForHttpStatus(int http_status) {
  switch (http_status) {
    case 400: return StatusCode::kInternal;
    case 401: return StatusCode::kUnauthenticated;
    case 403: return StatusCode::kPermissionDenied;
    case 404: return StatusCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return StatusCode::kUnavailable;
    default: return StatusCode::kUnknown;
  }
}

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

struct UnaryClient::Callbacks {
  // user_data is the `this` that the constructor gave the session, so the object must stay at its
  // address; copying is deleted, which rules out moving too.
  static UnaryClient& Self(void* user_data) { return *static_cast<UnaryClient*>(user_data); }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                         void* user_data) {
    UnaryClient& self = Self(user_data);
    if (stream_id != self.stream_id_) return 0;
    self.answer_started_ = true;
    self.OnAnswerBytes(std::string_view(reinterpret_cast<const char*>(data), length));
    return 0;
  }

  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_SETTINGS) Self(user_data).server_spoke_ = true;
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    UnaryClient& self = Self(user_data);
    if (frame->hd.stream_id == self.stream_id_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.last_frame_drained_ = true;
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    UnaryClient& self = Self(user_data);
    if (stream_id == self.stream_id_) self.OnStreamClosed(error_code);
    return 0;
  }

  static int OnError(nghttp2_session*, int, const char* message, size_t length, void* user_data) {
    Self(user_data).protocol_error_.assign(message, length);
    return 0;
  }

  // Copies the next slice of body_ into the session's buffer. A 20000-byte body with a 16384-byte
  // buffer takes two calls, of 16384 and 3616 bytes; the second sets EOF, which makes nghttp2 put
  // END_STREAM on that frame, the flag OnFrameSend watches for.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user_data) {
    UnaryClient& self = Self(user_data);
    const size_t count = std::min(length, self.body_.size() - self.body_offset_);
    std::memcpy(buffer, self.body_.data() + self.body_offset_, count);
    self.body_offset_ += count;
    if (self.body_offset_ == self.body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }
};

// Builds the session and queues the whole request; nothing is sent until TakeOutput. A failed step
// ends the call through Finish, so the owner learns of it from Done() and Result(). body_ is
// framed from request_, which is declared, and so initialized, before it.
UnaryClient::UnaryClient(UnaryRequest request, size_t max_response, MessageSink on_message)
    : header_blocks_(kMaxAnswerHeaderBlock,
                     {.to_session = [this](std::string_view bytes) { ToSession(bytes); },
                      .on_begin =
                          [this](int32_t stream_id) {
                            // Set as soon as a header block begins, so a connection lost halfway
                            // through one still counts as closed in the middle of the answer.
                            if (Reading() && stream_id == stream_id_) answer_started_ = true;
                          },
                      .on_block =
                          [this](int32_t stream_id, HeaderFields fields) {
                            if (!Reading() || stream_id != stream_id_) return;
                            // Headers and trailers land in one list, and they must be there before
                            // the session closes the stream, because AnswerFromHeaders reads them
                            // at that moment.
                            for (auto& field : fields) answer_headers_.push_back(std::move(field));
                          }}),
      request_(std::move(request)),
      body_(FrameMessage(request_.message)),
      response_reader_(max_response),
      on_message_(std::move(on_message)) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  nghttp2_option* raw_option = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0 || nghttp2_option_new(&raw_option) != 0) {
    nghttp2_session_callbacks_del(raw_callbacks);
    Finish(base::Fail(NghttpText(NGHTTP2_ERR_NOMEM)));
    return;
  }
  const std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks(
      raw_callbacks, nghttp2_session_callbacks_del);
  const std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option(raw_option, nghttp2_option_del);
  // The session sees the answer's header blocks empty (the filter reads them), which HTTP's
  // rules for a response would refuse; the status is judged from the filter's fields instead.
  nghttp2_option_set_no_http_messaging(raw_option, 1);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, Callbacks::OnFrameReceived);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_error_callback2(raw_callbacks, Callbacks::OnError);

  nghttp2_session* session = nullptr;
  if (const int made = nghttp2_session_client_new2(&session, raw_callbacks, this, raw_option); made != 0) {
    Finish(base::Fail(NghttpText(made)));
    return;
  }
  session_.reset(session);
  // A pushed stream's header block would pass the filter by; pushes are refused.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  // SETTINGS has to be the first frame after the connection preface, so it is queued ahead of the
  // request.
  if (const int rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1); rv != 0) {
    Finish(base::Fail(NghttpText(rv)));
    return;
  }

  // Static, because Field only borrows the bytes and the frame is serialized after the constructor
  // has returned.
  static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme", kHttp = "http",
                           kPath = ":path", kAuthority = ":authority", kContentType = "content-type",
                           kGrpc = "application/grpc", kTe = "te", kTrailers = "trailers";
  std::vector<nghttp2_nv> fields = {Field(kMethod, kPost),       Field(kScheme, kHttp),
                                    Field(kPath, request_.path), Field(kAuthority, request_.authority),
                                    Field(kContentType, kGrpc),  Field(kTe, kTrailers)};
  // Metadata follows the pseudo-headers, which HTTP/2 wants first. The references point into the
  // member request_, so the borrowed bytes outlast this loop.
  for (const auto& [name, value] : request_.metadata) fields.push_back(Field(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::ReadBody;
  stream_id_ = nghttp2_submit_request(session, nullptr, fields.data(), fields.size(), &provider, nullptr);
  if (stream_id_ < 0) Finish(base::Fail(NghttpText(stream_id_)));
}

UnaryClient::~UnaryClient() = default;

// Hands out what earlier Feed calls left in pending_output_ along with what the session adds now.
// If Drain ends the call, the bytes it gathered, such as a GOAWAY, still go out in this round; the
// next call returns early.
void UnaryClient::TakeOutput(std::string& out) {
  if (!session_ || state_ == State::kDone) return;
  Drain();
  out += pending_output_;
  pending_output_.clear();
  if (last_frame_drained_) last_frame_taken_ = true;
}

void UnaryClient::Drain() {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(session_.get(), &data);
    if (length < 0) {
      Finish(base::Fail(NghttpText(static_cast<int>(length))));
      return;
    }
    if (length == 0) break;
    pending_output_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  // A session that wants neither to read nor to write has ended the connection itself, after a
  // protocol error by the server (its GOAWAY is drained by now), and reads nothing more.
  if (state_ != State::kDone && nghttp2_session_want_read(session_.get()) == 0 &&
      nghttp2_session_want_write(session_.get()) == 0) {
    Finish(base::Fail("http2: " + (protocol_error_.empty() ? std::string("the server ended the connection") : protocol_error_)));
  }
}

void UnaryClient::OnOutputWritten() {
  // Drained is not enough: Feed may drain the last frame before the owner has taken it. The check
  // of kSending keeps a finished call from coming back to life.
  if (state_ == State::kSending && last_frame_taken_) state_ = State::kAwaitingAnswer;
}

void UnaryClient::Feed(std::string_view bytes) {
  if (!Reading()) return;
  // The filter fails only after handing on every byte before the fault; an end the session
  // found among them came first in the stream and is the one reported.
  if (auto filtered = header_blocks_.Feed(bytes); !filtered && Reading()) {
    Finish(base::Fail("http2: " + filtered.error().text));
  }
}

bool UnaryClient::Reading() const {
  // session_ stays null when the constructor could not create it, so that check has to come before
  // the session is asked.
  return session_ && state_ != State::kDone && nghttp2_session_want_read(session_.get()) != 0;
}

void UnaryClient::ToSession(std::string_view bytes) {
  if (!Reading()) return;
  // The callbacks run inside this call and may Finish, so state_ is looked at again below before
  // an error or a Drain could replace that result.
  const ssize_t used =
      nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) {
    if (state_ != State::kDone) Finish(base::Fail(NghttpText(static_cast<int>(used))));
    return;
  }
  // What the session answers (and whether it gave up) is settled before the next bytes.
  if (state_ != State::kDone) Drain();
}

void UnaryClient::OnPeerClosed() {
  if (state_ == State::kDone) return;
  // Order matters: an unsent request is reported as such even if the server spoke or began to
  // answer, and kClosedAfterRequest is left for a server that spoke HTTP/2, was written the whole
  // request and began no answer.
  if (state_ == State::kSending) {
    Finish(base::Fail("connection closed before the request was sent"));
  } else if (!server_spoke_) {
    // Whatever accepted the connection never spoke HTTP/2, so the request reached no server.
    Finish(base::Fail("connection closed before the server said anything"));
  } else if (answer_started_) {
    Finish(base::Fail("connection closed in the middle of the answer"));
  } else {
    Finish(UnaryOutcome{.end = UnaryOutcome::End::kClosedAfterRequest, .status = {}, .response = {}});
  }
}

void UnaryClient::OnAnswerBytes(std::string_view bytes) {
  // A unary reply is only gathered here; a framing failure waits in the reader until
  // AnswerFromHeaders, where an error status from the server takes precedence.
  if (!on_message_) {
    response_reader_.Feed(bytes);
    return;
  }
  // A message that breaks the framing ends the call as the stream's status would.
  while (!bytes.empty() && state_ != State::kDone) {
    // FeedOne reports how many bytes it used, so the rest of a chunk starts the next message: two
    // 8-byte frames in one 16-byte chunk reach the sink in two rounds.
    bytes.remove_prefix(response_reader_.FeedOne(bytes));
    if (response_reader_.state() == MessageReader::State::kFailed) {
      Finish(UnaryOutcome{.end = UnaryOutcome::End::kAnswered,
                          .message_broken = true,
                          .status = Status{StatusCode::kInternal,
                                           "bad response message: " + response_reader_.failure().text},
                          .response = {}});
    } else if (response_reader_.state() == MessageReader::State::kComplete) {
      on_message_(response_reader_.TakeMessage());
      response_reader_.Next();
    }
  }
}

void UnaryClient::Finish(std::expected<UnaryOutcome, base::Error> result) {
  // Replaces result_ without looking, so a caller that may run after the end checks state_ first,
  // as OnStreamClosed and OnPeerClosed do.
  result_ = std::move(result);
  state_ = State::kDone;
}

void UnaryClient::OnStreamClosed(uint32_t error_code) {
  if (state_ == State::kDone) return;
  // nghttp2 also closes a stream with this code when a GOAWAY names a last stream id below it.
  if (error_code == NGHTTP2_REFUSED_STREAM) {
    Finish(base::Fail("the server refused the call (stream refused)"));
  } else if (error_code != NGHTTP2_NO_ERROR) {
    Finish(base::Fail(std::string("the server reset the call (") + nghttp2_http2_strerror(error_code) + ")"));
  } else {
    Finish(AnswerFromHeaders());
  }
}

// Judges the answer in order of weight: grpc-status when present, otherwise the HTTP status, and
// the message only when the status is OK. A field that occurs twice counts with its last value, so
// trailers override headers.
UnaryOutcome UnaryClient::AnswerFromHeaders() {
  std::string http_status, grpc_status, grpc_message;
  bool has_grpc_status = false;
  for (const auto& [name, value] : answer_headers_) {
    if (name == ":status") http_status = value;
    if (name == "grpc-status") grpc_status = value, has_grpc_status = true;
    if (name == "grpc-message") grpc_message = value;
  }
  UnaryOutcome outcome;
  if (http_status != "200" && !has_grpc_status) {
    int code = 0;
    std::from_chars(http_status.data(), http_status.data() + http_status.size(), code);
    outcome.grpc = false;
    outcome.status = Status{CodeForHttpStatus(code), "unexpected HTTP status " + http_status};
    return outcome;
  }
  if (!has_grpc_status) {
    outcome.grpc = false;
    outcome.status = Status{StatusCode::kInternal, "the answer carries no grpc-status"};
    return outcome;
  }
  int code = -1;
  const auto [end, error] = std::from_chars(grpc_status.data(), grpc_status.data() + grpc_status.size(), code);
  // The whole value must be a number from 0 to 16: "10" passes, while "OK", "1x" and "17" become
  // kUnknown.
  if (error != std::errc() || end != grpc_status.data() + grpc_status.size() || code < 0 || code > 16) {
    code = static_cast<int>(StatusCode::kUnknown);
  }
  outcome.status = Status{static_cast<StatusCode>(code), PercentDecode(grpc_message)};
  if (outcome.status.code != StatusCode::kOk) return outcome;
  if (on_message_) {
    // Any number of messages, each whole.
    if (response_reader_.partial()) {
      outcome.status = Status{StatusCode::kInternal, "the answer ended in the middle of a message"};
      outcome.message_broken = true;
    }
    return outcome;
  }
  switch (response_reader_.state()) {
    case MessageReader::State::kComplete:
      outcome.response = response_reader_.TakeMessage();
      return outcome;
    case MessageReader::State::kFailed:
      outcome.status = Status{StatusCode::kInternal, "bad response message: " + response_reader_.failure().text};
      break;
    default:
      outcome.status = Status{StatusCode::kInternal, "the answer ended without a whole response message"};
      break;
  }
  outcome.message_broken = true;
  return outcome;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%4", i + 2 is 2 and so is the size, so the percent
    // sign is kept. "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace rpc
