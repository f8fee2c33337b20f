#include "rpc/call.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "rpc/framing.h"

namespace rpc {
namespace {

// True when `bytes` is well-formed protobuf wire data, whatever its fields are. Walks the fields
// as the runtime's own bare wire parser does (same stream, same recursion limit, the input must
// end exactly after a whole field), so the verdict is the one an UnknownFieldSet parse gives.
bool IsWellFormedWire(const std::string& bytes) {
  google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream input(&stream);
  return google::protobuf::internal::WireFormatLite::SkipMessage(&input) && input.ConsumedEntireMessage();
}

// The framed response message, or the error as it is.
CallResult Frame(std::expected<MessagePtr, base::Error> response) {
  if (!response) return std::unexpected(std::move(response.error()));
  if (!*response) return base::Fail(base::StatusCode::kInternal, "grpc: error while marshaling: proto: Marshal called with nil");
  std::string bytes;
  if (!(*response)->SerializeToString(&bytes)) {
    return base::Fail(base::StatusCode::kInternal, "grpc: error while marshaling: proto: required fields not set");
  }
  constexpr size_t kMaxSend = 2147483647;
  if (bytes.size() > kMaxSend) {
    return base::Fail(base::StatusCode::kResourceExhausted, "grpc: trying to send message larger than max (" +
                                                                std::to_string(bytes.size()) + " vs. " +
                                                                std::to_string(kMaxSend) + ")");
  }
  return FrameMessage(bytes);
}

}  // namespace

Decoder MakeDecoder(const std::string& bytes) {
  return [&bytes](google::protobuf::MessageLite& request) -> std::expected<void, base::Error> {
    if (request.ParseFromString(bytes)) return {};
    // The runtime only says "no". Data that the bare wire parser still accepts was refused for a
    // string field that is not UTF-8, the usual cause; the rare rest (a tag in an over-long
    // varint) gets the same reason.
    const char* reason = IsWellFormedWire(bytes) ? "string field contains invalid UTF-8"
                                                 : "proto: cannot parse invalid wire-format data";
    return base::Fail(base::StatusCode::kInternal, std::string("grpc: error unmarshalling request: ") + reason);
  };
}

CallResult RunCall(const Call& call) {
  const Decoder decoder = MakeDecoder(call.request);
  return Frame(call.route.handler(call.context, decoder, nullptr));
}

std::optional<CallResult> AnswerAtOnce(const Call& call) {
  if (!call.route.quick) return std::nullopt;
  const Decoder decoder = MakeDecoder(call.request);
  QuickAnswer answer = call.route.quick(call.context, decoder);
  if (!answer) return std::nullopt;
  return Frame(std::move(*answer));
}

}  // namespace rpc
