// Drives an H2TestClient over a connected socket: blocking exchanges and whole unary calls, for
// tests and the latency benchmark that talk to a server on a Unix socket.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "support/h2_test_client.h"

namespace rpc::testing {

// A stream socket connected to the Unix socket at `path`.
std::expected<base::UniqueFd, base::Error> ConnectUnix(const std::string& path);

// Sends what `client` has to send and feeds it what the server answers, until `done` holds. Fails
// when the server closes the connection, the session rejects its bytes, or nothing arrives for
// 10 s.
std::expected<void, base::Error> Exchange(int fd, H2TestClient& client, const std::function<bool()>& done);

// Calls `path` ("/package.Service/Method") with the serialized `request` on the connection and
// waits for the stream to end, then acknowledges what the answer asked for (SETTINGS, PING). Fails
// unless the trailers carry grpc-status 0. The call's frames are forgotten afterwards.
std::expected<void, base::Error> CallUnary(int fd, H2TestClient& client, std::string_view path, std::string_view request);

}  // namespace rpc::testing
