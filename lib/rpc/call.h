// One unary call as the connection hands it out to be run, and running it: decoding its request,
// calling its handler, framing its response.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "rpc/call_context.h"
#include "rpc/routing.h"
#include "rpc/service.h"

namespace rpc {

struct Call {
  int32_t stream_id = 0;
  Route route;
  CallContext context;
  std::string request;  // the message bytes, without their prefix
};

// A decoder over `bytes` (which must outlive it). A failure carries status Internal and the text
// "grpc: error unmarshalling request: <reason>".
Decoder MakeDecoder(const std::string& bytes);

// The framed response message of a finished call, or the error it failed with (its code is the
// status the caller receives).
using CallResult = std::expected<std::string, base::Error>;

// Runs the call's handler (no interceptor) and frames its response. Blocks for as long as the
// handler runs; safe to call on any thread.
CallResult RunCall(const Call& call);

// The call's result when its method's quick handler gives one, framed as RunCall frames it;
// nullopt when the call has to be run. Does not block.
std::optional<CallResult> AnswerAtOnce(const Call& call);

}  // namespace rpc
