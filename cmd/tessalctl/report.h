// What tessalctl tells its caller about an update call: one line for standard error and the exit
// status, chosen from how the call ended.
#pragma once

#include <expected>
#include <string>

#include "rpc/client_connection.h"
#include "tessalctl/options.h"

namespace tessalctl {

enum ExitCode : int {
  kExitRestarting = 0,
  kExitUpdateFailed = 1,
  kExitUsage = 2,
  kExitUnreachable = 3,
  kExitBusy = 4,
  kExitTimedOut = 5,
  kExitBrokenCall = 6,
};

struct Report {
  int exit_code = kExitRestarting;
  std::string line;  // one line without its newline: passwords of the URL masked, control
                     // characters and invalid UTF-8 escaped (base::PrintableText)
};

// The report for the update call described by `options` that ended with `result`.
Report ReportUpdate(const Options& options, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result);

// The name a status code is known by ("InvalidArgument").
std::string StatusName(base::StatusCode code);

}  // namespace tessalctl
