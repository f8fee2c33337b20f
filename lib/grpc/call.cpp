/*
 * Runs one unary call through its route's handler and turns the outcome into framed bytes or a
 * status. The handler pulls its request through the decoder; a handler error, a missing response,
 * a failed serialization and an oversized message each end the call early.
 */
#include "grpc/call.h"

#include "grpc/decode.h"
#include "grpc/framing.h"

namespace rpc {

CallResult RunCall(const Call& call) {
  // The decoder refers to call.request without copying it, so the call must outlive the handler's
  // run.
  const Decoder decoder = MakeDecoder(call.request);
  auto response = call.route.handler(call.context, decoder, nullptr);
  if (!response) return std::unexpected(StatusFromError(response.error()));
  if (!*response) return std::unexpected(Status{StatusCode::kInternal, "grpc: error while marshaling: proto: Marshal called with nil"});
  std::string bytes;
  if (!(*response)->SerializeToString(&bytes)) {
    return std::unexpected(Status{StatusCode::kInternal, "grpc: error while marshaling: proto: required fields not set"});
  }
  constexpr size_t kMaxSend = 2147483647;
  if (bytes.size() > kMaxSend) {
    return std::unexpected(Status{StatusCode::kResourceExhausted, "grpc: trying to send message larger than max (" +
                                                                     std::to_string(bytes.size()) + " vs. " +
                                                                     std::to_string(kMaxSend) + ")"});
  }
  return FrameMessage(bytes);
}

}  // namespace rpc
