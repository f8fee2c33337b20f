#include "rpc/call.h"

#include <google/protobuf/unknown_field_set.h>

#include "rpc/framing.h"

namespace rpc {

Decoder MakeDecoder(const std::string& bytes) {
  return [&bytes](google::protobuf::Message& request) -> std::expected<void, base::Error> {
    if (request.ParseFromString(bytes)) return {};
    // libprotobuf only says "no"; tell the two causes apart by parsing the bare wire format.
    google::protobuf::UnknownFieldSet wire;
    const char* reason = wire.ParseFromString(bytes) ? "string field contains invalid UTF-8"
                                                     : "proto: cannot parse invalid wire-format data";
    return base::Fail(base::StatusCode::kInternal, std::string("grpc: error unmarshalling request: ") + reason);
  };
}

CallResult RunCall(const Call& call) {
  const Decoder decoder = MakeDecoder(call.request);
  auto response = call.route.handler(call.context, decoder, nullptr);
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

}  // namespace rpc
