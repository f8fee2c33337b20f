// Reaching the daemon's live state (agent.Status/Watch, api/status.proto) from tessalctl: the
// current state once, or every state as it comes.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "agent/api/status.pb.h"
#include "base/error.h"
#include "rpc/client_connection.h"

namespace tessalctl {

using StateSink = std::function<void(const agent::State&)>;
using WatchResult = std::expected<rpc::UnaryOutcome, rpc::CallError>;

// Follows the daemon's state on `socket_path`: each state goes to `on_state` on this thread as it
// arrives, until the stream ends, `stop_fd` (when not -1) is readable, or `deadline` passes.
WatchResult FollowState(const std::string& socket_path, const StateSink& on_state, int stop_fd,
                        rpc::Deadline deadline);

// True when the stream ended because the daemon has no state stream: status 12 (Unimplemented).
bool LacksStateStream(const WatchResult& result);

// How a watch ended, in words: "connect /s: no such file or directory", "the daemon serves no
// live state (unknown service agent.Status)", "the state stream broke: connection closed in the
// middle of the answer".
std::string WatchEndText(const WatchResult& result);

// The daemon's current state, or why there is none (WatchEndText).
std::expected<agent::State, base::Error> ReadState(const std::string& socket_path, rpc::Deadline deadline);

}  // namespace tessalctl
