// Feeds arbitrary DATA bytes of an agent.OS/Update call to the message reader, whole and in uneven
// pieces, then decodes the message and dispatches it to a recording OSServer, directly and through
// interceptors. How the bytes are cut must not change the outcome, and the server must be called
// once with exactly what the message decodes to, or not at all when it does not decode; a refusal
// names the reason the full runtime's bare wire parser gives (UTF-8 when it accepts the bytes).
// The quick handler, asked first on the connection's thread, must refuse exactly what the handler
// refuses and otherwise leave the call to Update of an implementation that answers nothing at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wrappers.pb.h>

#include "agent/api/os_service.h"
#include "rpc/call.h"
#include "rpc/framing.h"

namespace {

// Keeps every request it is called with; answers with the URL's length so the answer is traceable.
class RecordingOSServer : public agent::OSServer {
 public:
  std::expected<agent::UpdateResponse, base::Error> Update(const rpc::CallContext&,
                                                           const agent::UpdateRequest& request) override {
    ++calls;
    seen = request;
    agent::UpdateResponse response;
    response.set_err(static_cast<int32_t>(request.image_url().size()));
    return response;
  }
  int calls = 0;
  agent::UpdateRequest seen;
};

void Require(bool condition) {
  if (!condition) std::abort();
}

bool SameStatus(const base::Error& a, const base::Error& b) { return a.code == b.code && a.text == b.text; }

// Dispatches `message` through `interceptor` (or none) and checks the call against a plain parse.
void Dispatch(const std::string& message, const rpc::UnaryInterceptor* interceptor, bool forwards) {
  const auto server = std::make_shared<RecordingOSServer>();
  const rpc::Decoder decode = rpc::MakeDecoder(message);
  auto answer = agent::UpdateHandler(server, rpc::CallContext{}, decode, interceptor);
  agent::UpdateRequest expected;
  if (!expected.ParseFromString(message)) {
    Require(!answer && server->calls == 0);
    Require(answer.error().code == base::StatusCode::kInternal);
    google::protobuf::UnknownFieldSet wire;
    const std::string reason = wire.ParseFromString(message) ? "string field contains invalid UTF-8"
                                                             : "proto: cannot parse invalid wire-format data";
    Require(answer.error().text == "grpc: error unmarshalling request: " + reason);
    return;
  }
  if (!forwards) {  // the interceptor handed on a message of another type
    Require(!answer && server->calls == 0);
    Require(answer.error().code == base::StatusCode::kInternal);
    return;
  }
  Require(answer.has_value() && server->calls == 1);
  Require(server->seen.version() == expected.version() && server->seen.image_url() == expected.image_url());
  const auto* response = dynamic_cast<const agent::UpdateResponse*>(answer->get());
  Require(response != nullptr && response->err() == static_cast<int32_t>(expected.image_url().size()));
}

// Asks the quick handler about `message` and checks it against the handler's own verdict.
void AskQuick(const std::string& message) {
  const auto asked = std::make_shared<RecordingOSServer>();
  const rpc::QuickAnswer quick = agent::QuickUpdateHandler(asked, rpc::CallContext{}, rpc::MakeDecoder(message));
  const auto handled = agent::UpdateHandler(std::make_shared<RecordingOSServer>(), rpc::CallContext{},
                                            rpc::MakeDecoder(message), nullptr);
  Require(asked->calls == 0);
  if (handled) {
    Require(!quick.has_value());
    return;
  }
  Require(quick.has_value() && !quick->has_value() && SameStatus(quick->error(), handled.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size limit and how the rest is cut.
  const size_t max_length = (data[0] & 0x80) ? 4 * 1024 * 1024 : data[0] & 0x3f;
  const size_t stride = 1 + (data[0] & 0x07);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  rpc::MessageReader whole(max_length);
  whole.Feed(bytes);
  rpc::MessageReader pieces(max_length);
  for (size_t offset = 0, round = 0; offset < bytes.size(); offset += stride + round++ % 3) {
    pieces.Feed(bytes.substr(offset, stride + round % 3));
  }
  Require(whole.state() == pieces.state() && whole.partial() == pieces.partial());
  if (whole.state() == rpc::MessageReader::State::kFailed) Require(SameStatus(whole.failure(), pieces.failure()));
  if (whole.state() != rpc::MessageReader::State::kComplete) return 0;

  const std::string message = whole.TakeMessage();
  Require(pieces.TakeMessage() == message && bytes.size() == 5 + message.size() && message.size() <= max_length);
  Require(rpc::FrameMessage(message) == bytes);

  Dispatch(message, nullptr, true);
  AskQuick(message);
  const rpc::UnaryInterceptor passing = [](const rpc::CallContext& context, const google::protobuf::MessageLite& request,
                                           const rpc::UnaryServerInfo& info, const rpc::UnaryContinuation& next) {
    Require(info.full_method == "/agent.OS/Update");
    return next(context, request);
  };
  Dispatch(message, &passing, true);
  const rpc::UnaryInterceptor substituting = [](const rpc::CallContext& context, const google::protobuf::MessageLite&,
                                                const rpc::UnaryServerInfo&, const rpc::UnaryContinuation& next) {
    return next(context, google::protobuf::StringValue());
  };
  Dispatch(message, &substituting, false);
  return 0;
}
