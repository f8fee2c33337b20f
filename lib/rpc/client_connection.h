// The blocking driver around UnaryClient: one connection to a Unix socket, one unary or
// server-streaming call, and a deadline on the whole exchange. Safe to use from any thread; each
// call owns its socket.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/error.h"
#include "rpc/unary_client.h"

namespace rpc {

// Why a call has no outcome.
struct CallError {
  enum class Kind {
    kConnect,    // the socket could not be reached; system_error says why
    kDeadline,   // the deadline passed before the call ended
    kTransport,  // the connection or the server's HTTP/2 broke the call
    kStopped,    // the caller gave the call up (CallHooks::stop_fd)
  };
  Kind kind = Kind::kTransport;
  int system_error = 0;  // kConnect: the errno of socket() or connect()
  base::Error error;           // the final text
};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// What a caller adds to a call.
struct CallHooks {
  // Set for a server-streaming call: each message, on the calling thread, as it arrives.
  MessageSink on_message;
  // When set, the call ends with kStopped as soon as this descriptor is readable (or hung up).
  int stop_fd = -1;
};

// Connects to the Unix socket at `socket_path`, sends `request` and waits for its outcome until
// `deadline`.
std::expected<UnaryOutcome, CallError> CallUnixSocket(const std::string& socket_path, UnaryRequest request,
                                                      Deadline deadline, const CallHooks& hooks = {});

}  // namespace rpc
