/*
 * Runs the daemon's Watch call and turns its messages into states, and its ending into words.
 * FollowState is the base: it parses each message and hands it to the caller's sink while the call
 * blocks. ReadState builds on it, stopping the call through a pipe after one state; if none came,
 * the text for the ending becomes its error.
 */
#include "tessalctl/state_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "base/text.h"
#include "base/unique_fd.h"
#include "tessalctl/report.h"

namespace tessalctl {

WatchResult FollowState(const std::string& socket_path, const StateSink& on_state, int stop_fd,
                        rpc::Deadline deadline) {
  const agent::WatchRequest request;
  rpc::UnaryRequest call{.path = "/agent.Status/Watch", .message = request.SerializeAsString(), .metadata = {}};
  rpc::CallHooks hooks{.on_message =
                           [&on_state](std::string message) {
                             agent::State state;
                             // A state this client cannot read is passed over; the next one says more.
                             if (state.ParseFromString(message)) on_state(state);
                           },
                       .stop_fd = stop_fd};
  return rpc::CallUnixSocket(socket_path, std::move(call), deadline, hooks);
}

// A failed call or a closed connection does not count: only an answer can say that the service is
// missing.
bool LacksStateStream(const WatchResult& result) {
  return result && result->end == rpc::UnaryOutcome::End::kAnswered &&
         result->status.code == base::StatusCode::kUnimplemented;
}

std::string WatchEndText(const WatchResult& result) {
  if (!result) {
    switch (result.error().kind) {
      case rpc::CallError::Kind::kDeadline: return "no state from the daemon in time";
      case rpc::CallError::Kind::kTransport: return "the state stream broke: " + result.error().error.text;
      default: return result.error().error.text;
    }
  }
  // Tested before the status, which means nothing when no answer came.
  if (result->end == rpc::UnaryOutcome::End::kClosedAfterRequest) return "the connection closed";
  if (LacksStateStream(result)) return "the daemon serves no live state (" + result->status.message + ")";
  if (result->status.code == base::StatusCode::kOk) return "the daemon ended the state stream";
  return "the state stream ended: " + result->status.message + " (" + StatusName(result->status.code) + ")";
}

std::expected<agent::State, base::Error> ReadState(const std::string& socket_path, rpc::Deadline deadline) {
  // The first state stops the call: it is written to a pipe the call watches.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail("pipe: " + base::ErrnoText(errno));
  // Both ends outlive the call below, which polls one while the sink writes to the other, and
  // close on every return.
  const base::UniqueFd stop_read(ends[0]), stop_write(ends[1]);
  std::optional<agent::State> first;
  const WatchResult result = FollowState(
      socket_path,
      [&](const agent::State& state) {
        // More states may arrive before the call notices the pipe. They are dropped, so one byte
        // at most is written; nobody reads it, so the pipe stays readable.
        if (first) return;
        first = state;
        // A full pipe already says stop.
        const ssize_t ignored = ::write(stop_write.get(), "x", 1);
        (void)ignored;
      },
      stop_read.get(), deadline);
  // A state in hand wins however the call ended, since stopping it early is the normal course
  // here.
  if (first) return *first;
  return base::Fail(WatchEndText(result));
}

}  // namespace tessalctl
