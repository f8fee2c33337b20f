// One unary call as the connection hands it out to be run, and running it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "grpc/call_context.h"
#include "grpc/routing.h"
#include "grpc/status.h"

namespace rpc {

struct Call {
  int32_t stream_id = 0;
  Route route;
  CallContext context;
  std::string request;  // the message bytes, without their prefix
};

// The framed response message of a finished call, or the status it failed with.
using CallResult = std::expected<std::string, Status>;

// Runs the call's handler (no interceptor) and frames its response. Blocks for as long as the
// handler runs; safe to call on any thread.
CallResult RunCall(const Call& call);

}  // namespace rpc
