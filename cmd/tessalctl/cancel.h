// tessalctl cancel: asks the daemon to stop its running update (agent.Control/Cancel,
// api/control.proto) and says how that went.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "rpc/client_connection.h"
#include "tessalctl/report.h"

namespace tessalctl {

// How long cancel waits for the daemon's answer, which comes once the update has stopped or the
// daemon's own patience (30 s) ran out.
inline constexpr std::chrono::seconds kCancelWait{60};

// The report for the cancel call to the daemon on `socket_path` that ended with `result`: exit 0
// when it cancelled, kExitNothingToCancel (status 9, FailedPrecondition), kExitTooLateToCancel
// (status 10, Aborted), kExitUnreachable, kExitTimedOut, kExitBrokenCall, and kExitUpdateFailed
// for any other refusal.
Report ReportCancel(const std::string& socket_path, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result);

// Runs `tessalctl cancel [--socket PATH]` (`args` from "cancel" on): the report's line goes to
// standard output when it cancelled, to standard error otherwise. Exits 2 for bad usage.
int RunCancel(const std::vector<std::string>& args);

}  // namespace tessalctl
