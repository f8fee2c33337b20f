// What tessalctl tells its caller about an update call: one line for standard error and the exit
// status, chosen from how the call ended.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agent/api/status.pb.h"
#include "rpc/client_connection.h"
#include "tessalctl/options.h"

namespace tessalctl {

enum ExitCode : int {
  kExitRestarting = 0,
  kExitCancelledIt = 0,      // cancel: the update was cancelled
  kExitUpdateFailed = 1,
  kExitUsage = 2,
  kExitUnreachable = 3,
  kExitBusy = 4,
  kExitTimedOut = 5,
  kExitBrokenCall = 6,
  kExitCancelled = 7,        // update: the update was cancelled
  kExitNothingToCancel = 8,  // cancel: no update was running, or one is already being cancelled
  kExitTooLateToCancel = 9,  // cancel: the boot switch had started; the update goes on
  kExitInterrupted = 130,    // update: interrupted; the update goes on in the daemon
};

struct Report {
  int exit_code = kExitRestarting;
  std::string line;  // one line without its newline: passwords of the URL masked, control
                     // characters and invalid UTF-8 escaped (base::PrintableText)
};

// The report for the update call described by `options` that ended with `result`.
Report ReportUpdate(const Options& options, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result);

// What the daemon's state stream showed while the update call ran.
struct WatchedUpdate {
  enum class Stream {
    kFollowed,  // states arrived
    kMissing,   // the daemon has no state stream (status 12)
    kFailed,    // no state arrived, for another reason
  };
  Stream stream = Stream::kFailed;
  bool past_switch = false;  // this update was seen restarting: the new slot is the boot default
  std::optional<agent::State::Phase> last_phase;  // of the last state that arrived
  std::string failure;                            // kFailed: why, in words
};

// The report for an update that tessalctl stopped waiting for when it was interrupted:
// kExitInterrupted, saying that the update goes on in the daemon and how to cancel or follow it.
Report ReportInterrupted(const Options& options);

// The report for an update call judged with what the stream showed. A connection that closed
// after the request counts as the restart only when the stream showed this update past the boot
// switch, or when the daemon has no stream (as ReportUpdate judges it); otherwise it is
// kExitBrokenCall, "the daemon went away during <phase>". Every other ending is ReportUpdate's.
Report JudgeUpdate(const Options& options, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result,
                   const WatchedUpdate& watched);

// The name a status code is known by ("InvalidArgument").
std::string StatusName(base::StatusCode code);

}  // namespace tessalctl
