/*
 * Turns the result of an update call into an exit code and one line of text; printing and exiting
 * are left to the caller. JudgeUpdate weighs the result against what the watched state showed, and
 * either reports a broken call itself or hands over to ReportUpdate, which has Describe word the
 * result and then makes the line printable. The image URL is put into lines with its password
 * masked, and MaskUrl does the same for copies quoted in status messages. The functions keep no
 * state between calls.
 */
#include "tessalctl/report.h"

#include <cerrno>

#include "base/text.h"
#include "http/redact.h"
#include "tessalctl/state_text.h"

namespace tessalctl {
namespace {

// A plain pointer, so where a literal follows it that literal is wrapped in std::string: two
// pointers can't be added.
constexpr const char* kPrefix = "tessalctl: ";
constexpr const char* kWhoMayConnect =
    "; the daemon must be running (systemctl status tessald), and the caller root";

// `text` with every copy of `url` shown with its password masked.
std::string MaskUrl(std::string text, const std::string& url) {
  const std::string masked = http::RedactPassword(url);
  // An empty `url` would be found at every position, and one that masking leaves unchanged needs
  // no replacing.
  if (url.empty() || masked == url) return text;
  // The search goes on behind the masked copy just put in, so inserted text is never searched
  // again and the loop ends whatever it contains.
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + masked.size())) {
    text.replace(at, url.size(), masked);
  }
  return text;
}

Report Unreachable(const Options& options, const rpc::CallError& error) {
  std::string why;
  switch (error.system_error) {
    case ENOENT: why = "no such socket"; break;
    case ECONNREFUSED: why = "connection refused (nothing is listening on it)"; break;
    case EACCES:
    case EPERM: why = "permission denied"; break;
    default: why = error.error.text; break;
  }
  return {kExitUnreachable, kPrefix + std::string("cannot connect to ") + options.socket_path + ": " + why + kWhoMayConnect};
}

// The checks go from the call to its content: whether it came back, whether the connection was
// closed, whether the answer was gRPC and whole. Only then is the status code read, so an OK whose
// message broke off isn't reported as done.
Report Describe(const Options& options, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result) {
  const std::string url = http::RedactPassword(options.image_url);
  if (!result) {
    const rpc::CallError& error = result.error();
    // Each case returns. A kind added without a case would fall out of the switch and reach
    // `*result` below, which is undefined while `result` holds an error.
    switch (error.kind) {
      case rpc::CallError::Kind::kConnect:
        return Unreachable(options, error);
      case rpc::CallError::Kind::kDeadline:
        return {kExitTimedOut, kPrefix + std::string("no answer from the daemon within ") +
                                   std::to_string(options.timeout_seconds) +
                                   " s; the update may still be running (journalctl -u tessald)"};
      case rpc::CallError::Kind::kTransport:
      case rpc::CallError::Kind::kStopped:
        return {kExitBrokenCall, kPrefix + std::string("the call to the daemon on ") + options.socket_path +
                                     " broke: " + MaskUrl(error.error.text, options.image_url)};
    }
  }
  const rpc::UnaryOutcome& outcome = *result;
  if (outcome.end == rpc::UnaryOutcome::End::kClosedAfterRequest) {
    return {kExitRestarting, kPrefix + std::string("update to ") + url +
                                 " accepted; the daemon closed the connection as the machine restarts"};
  }
  if (!outcome.grpc) {
    return {kExitBrokenCall, kPrefix + std::string("the answer of the daemon on ") + options.socket_path +
                                 " was not gRPC (" + outcome.status.message + "); the update to " + url +
                                 " may not have run (journalctl -u tessald)"};
  }
  if (outcome.message_broken) {
    return {kExitBrokenCall, kPrefix + std::string("the answer of the daemon on ") + options.socket_path +
                                 " broke off (" + outcome.status.message + "); the update to " + url +
                                 " may not have run (journalctl -u tessald)"};
  }
  // Shares its exit code with the closed connection above; only the text tells the two apart.
  if (outcome.status.code == base::StatusCode::kOk) {
    return {kExitRestarting, kPrefix + std::string("update to ") + url + " reported done without a restart"};
  }
  // The daemon answers Cancelled only for an update it stopped before the boot switch.
  if (outcome.status.code == base::StatusCode::kCancelled) {
    return {kExitCancelled, kPrefix + std::string("update to ") + url + " stopped: " +
                                MaskUrl(outcome.status.message, options.image_url) + "; the boot default is unchanged"};
  }
  // A status kAborted with the message "busy" becomes "tessalctl: update failed: busy (Aborted);
  // retry once it has ended" and exits with kExitBusy. For kUnknown the name is left out.
  std::string line = kPrefix + std::string("update failed: ") + MaskUrl(outcome.status.message, options.image_url);
  if (outcome.status.code != base::StatusCode::kUnknown) line += " (" + StatusName(outcome.status.code) + ")";
  if (outcome.status.code == base::StatusCode::kAborted) return {kExitBusy, line + "; retry once it has ended"};
  return {kExitUpdateFailed, line};
}

}  // namespace

Report ReportUpdate(const Options& options, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result) {
  // The line carries text from outside (the daemon's message, which may quote a server, the URL,
  // the socket path): nothing in it may move the cursor, retitle the terminal or end the line.
  Report report = Describe(options, result);
  // Escaping comes last because MaskUrl looks for the URL as it was given; escaping first could
  // change its bytes, and a copy would no longer match.
  report.line = base::PrintableText(report.line);
  return report;
}

Report ReportInterrupted(const Options& options) {
  return {kExitInterrupted, base::PrintableText(kPrefix + std::string("interrupted; the update to ") +
                                                http::RedactPassword(options.image_url) +
                                                " goes on in the daemon: \"tessalctl cancel\" stops it, "
                                                "\"tessalctl watch\" follows it")};
}

Report JudgeUpdate(const Options& options, const std::expected<rpc::UnaryOutcome, rpc::CallError>& result,
                   const WatchedUpdate& watched) {
  const bool closed = result && result->end == rpc::UnaryOutcome::End::kClosedAfterRequest;
  // An OK answer claims success, which only a stream that showed this update past the boot switch
  // can confirm: a daemon answering OK at once has not switched anything.
  const bool answered_ok = result && result->end == rpc::UnaryOutcome::End::kAnswered && result->grpc &&
                           result->status.code == base::StatusCode::kOk;
  // The call's own report stands if it was neither a close nor an OK, if there was no stream to
  // compare it with, or if the stream showed the update past the switch. Otherwise the exit code
  // becomes kExitBrokenCall: an OK with the state last seen in WRITING is not reported as done.
  if ((!closed && !answered_ok) || watched.stream == WatchedUpdate::Stream::kMissing || watched.past_switch) {
    return ReportUpdate(options, result);
  }
  const std::string url = http::RedactPassword(options.image_url);
  std::string line = kPrefix;
  // Tested first, so an OK answer gets this wording even when the stream failed. In the branches
  // after it the connection was closed.
  if (answered_ok) {
    line += "the daemon answered that the update to " + url +
            " was done, but its state never showed it past the boot switch; the update did not finish";
  } else if (watched.stream == WatchedUpdate::Stream::kFailed) {
    line += "the daemon closed the connection, and its state could not be followed (" + watched.failure +
            "): the update to " + url + " may not have finished";
  } else if (!watched.last_phase || *watched.last_phase == agent::State::IDLE) {
    // Having seen no phase counts the same as having last seen idle; the empty case is tested
    // first because the phase is dereferenced next.
    line += "the daemon went away before the update started; the update to " + url + " did not finish";
  } else {
    line += "the daemon went away during " + PhaseWord(*watched.last_phase) + "; the update to " + url +
            " did not finish";
  }
  return {kExitBrokenCall, base::PrintableText(line + " (journalctl -u tessald)")};
}

// The numeric code is the index into the table, so the names must keep the order of the enum's
// values: 10 gives "Aborted". A number outside the table, such as 17 or -1, gives "Code(17)" or
// "Code(-1)".
std::string StatusName(base::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Cancelled",         "Unknown", "InvalidArgument",    "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",      "Unavailable", "DataLoss",       "Unauthenticated"};
  const int index = static_cast<int>(code);
  // The size is cast to int to keep the comparison signed, matching the test for a negative index.
  if (index < 0 || index >= static_cast<int>(std::size(kNames))) return "Code(" + std::to_string(index) + ")";
  return kNames[index];
}

}  // namespace tessalctl
