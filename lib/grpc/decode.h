// Turns received request bytes into a protobuf message, with the reasons gRPC callers expect.
#pragma once

#include <string>

#include "grpc/service.h"

namespace rpc {

// A decoder over `bytes` (which must outlive it). A failure carries status Internal and the text
// "grpc: error unmarshalling request: <reason>".
Decoder MakeDecoder(const std::string& bytes);

}  // namespace rpc
