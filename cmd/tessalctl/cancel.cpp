/*
 * Sends one Cancel call to the daemon over its Unix socket and turns whatever comes back into one
 * printed line and an exit code. RunCancel parses the options and makes the call, Describe chooses
 * the text and code, and ReportCancel escapes the line before it is printed.
 */
#include "tessalctl/cancel.h"

#include <cstdio>

#include "agent/api/control.pb.h"
#include "base/text.h"
#include "tessalctl/options.h"

namespace tessalctl {
namespace {

constexpr const char* kPrefix = "tessalctl: ";

// Goes from the outermost failure inwards: no call, no answer, an answer that is not gRPC, a
// broken message, and only then the daemon's status. Each check relies on the earlier ones having
// returned.
Report Describe(const std::string& socket_path, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result) {
  if (!result) {
    const rpc::CallError& error = result.error();
    // Every case has to return, because the code after this block reads *result, which holds no
    // value here.
    switch (error.kind) {
      case rpc::CallError::Kind::kConnect: {
        // The same line an update gets for an unreachable socket.
        Options update;
        update.socket_path = socket_path;
        return ReportUpdate(update, result);
      }
      case rpc::CallError::Kind::kDeadline:
        // kPrefix and the literal are both plain pointers, which cannot be added; wrapping one in
        // std::string makes this a concatenation.
        return {kExitTimedOut, kPrefix + std::string("no answer from the daemon within ") +
                                   std::to_string(kCancelWait.count()) +
                                   " s; the update may still be stopping (tessalctl watch shows it)"};
      case rpc::CallError::Kind::kTransport:
      case rpc::CallError::Kind::kStopped:
        return {kExitBrokenCall,
                kPrefix + std::string("the call to the daemon on ") + socket_path + " broke: " + error.error.text};
    }
  }
  const rpc::UnaryOutcome& outcome = *result;
  if (outcome.end == rpc::UnaryOutcome::End::kClosedAfterRequest) {
    return {kExitBrokenCall, kPrefix + std::string("the daemon on ") + socket_path +
                                 " closed the connection without answering the cancel (tessalctl watch shows "
                                 "whether the update still runs)"};
  }
  if (!outcome.grpc) {
    return {kExitBrokenCall, kPrefix + std::string("the answer of the daemon on ") + socket_path + " was not gRPC (" +
                                 outcome.status.message + ")"};
  }
  if (outcome.message_broken) {
    return {kExitBrokenCall, kPrefix + std::string("the answer of the daemon on ") + socket_path + " broke off (" +
                                 outcome.status.message + "); tessalctl watch shows whether the update still runs"};
  }
  switch (outcome.status.code) {
    case base::StatusCode::kOk: {
      agent::CancelResponse response;
      // An OK status already means the cancel took effect, so the text says so even though the
      // exit code is that of a broken call.
      if (!response.ParseFromString(outcome.response)) {
        return {kExitBrokenCall, kPrefix + std::string("the daemon cancelled, but its answer could not be read")};
      }
      // Each field may be missing from the answer: say only what it holds.
      std::string line = kPrefix + std::string("cancelled the update");
      // With URL U, phase P and stopped set, the line reads "cancelled the update to U while P;
      // the image is removed and the boot default unchanged". With both empty it goes straight
      // from "update" to the semicolon.
      if (!response.image_url().empty()) line += " to " + response.image_url();
      if (!response.phase().empty()) line += " while " + response.phase();
      if (response.stopped()) return {kExitCancelledIt, line + "; the image is removed and the boot default unchanged"};
      return {kExitCancelledIt, line + "; it is still stopping (tessalctl watch shows when it has ended), and the boot "
                                      "default stays unchanged"};
    }
    case base::StatusCode::kFailedPrecondition:
      return {kExitNothingToCancel, kPrefix + std::string("nothing to cancel: ") + outcome.status.message};
    case base::StatusCode::kAborted:
      // The daemon's message follows the prefix with no words of its own added, unlike the other
      // refusals, so it has to make sense alone.
      return {kExitTooLateToCancel, kPrefix + outcome.status.message};
    default:
      return {kExitUpdateFailed, kPrefix + std::string("cancel failed: ") + outcome.status.message + " (" +
                                     StatusName(outcome.status.code) + ")"};
  }
}

}  // namespace

// Escapes the finished line in one place, so the branches of Describe can insert outside text as
// it comes.
Report ReportCancel(const std::string& socket_path, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result) {
  // The line carries text from outside (the daemon's message, the URL, the socket path).
  Report report = Describe(socket_path, result);
  report.line = base::PrintableText(report.line);
  return report;
}

int RunCancel(const std::vector<std::string>& args) {
  const auto options = ParseCancelOptions(args);
  if (!options) {
    std::fprintf(stderr, "tessalctl: %s\nUsage: tessalctl cancel [--socket PATH]\n",
                 base::PrintableText(options.error().text).c_str());
    return kExitUsage;
  }
  const agent::CancelRequest request;
  rpc::UnaryRequest call{.path = "/agent.Control/Cancel", .message = request.SerializeAsString(), .metadata = {}};
  // The deadline is a fixed point in time, kCancelWait from now; the timeout text in Describe
  // quotes the same constant, so the two stay in step.
  const auto result =
      rpc::CallUnixSocket(options->socket_path, std::move(call), std::chrono::steady_clock::now() + kCancelWait);
  const Report report = ReportCancel(options->socket_path, result);
  // Only exit code 0 goes to standard output; any other outcome is printed on standard error.
  std::fprintf(report.exit_code == 0 ? stdout : stderr, "%s\n", report.line.c_str());
  return report.exit_code;
}

}  // namespace tessalctl
