/*
 * Pins down what ReportCancel says for each way a cancel call can end, and what ParseCancelOptions
 * accepts. No daemon or socket takes part: three small helpers build the call's outcome by hand,
 * and the first test feeds each one to ReportCancel and compares exit code and line. The lines are
 * compared whole, so a change of wording in the report has to be made here too.
 */
#include "tessalctl/cancel.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "agent/api/control.pb.h"
#include "tessalctl/options.h"

namespace tessalctl {
namespace {

using base::StatusCode;
using rpc::CallError;
using rpc::UnaryOutcome;
using Result = std::expected<UnaryOutcome, CallError>;

// An answer that carries a status and no message, as a refusal does. The flags not named here
// (grpc, message_broken) keep their defaults, so such an answer counts as well-formed gRPC, and
// the status code alone picks the exit code.
Result Answer(StatusCode code, const std::string& message) {
  return UnaryOutcome{.end = UnaryOutcome::End::kAnswered, .status = {code, message}, .response = {}};
}

// An OK answer whose response holds a real serialized CancelResponse, so ReportCancel has to parse
// it as it would the daemon's bytes. In proto3 an empty string or a false bool reads the same as a
// field that was not set, which is how the cases with empty url and phase stand for an answer
// without fields.
Result Cancelled(const std::string& url, const std::string& phase, bool stopped) {
  agent::CancelResponse response;
  response.set_image_url(url);
  response.set_phase(phase);
  response.set_stopped(stopped);
  return UnaryOutcome{.end = UnaryOutcome::End::kAnswered, .status = {StatusCode::kOk, ""},
                      .response = response.SerializeAsString()};
}

// The call itself failed, so there is no outcome and no status. system_error holds an errno value
// for a failed connect, such as ENOENT, and 0 where no system call is to blame.
Result Failure(CallError::Kind kind, int system_error, const std::string& text) {
  return std::unexpected(CallError{kind, system_error, base::Error(text)});
}

// Exit codes are written as plain numbers, not as the kExit constants, so that renumbering a
// constant fails here: scripts depend on the numbers, which the usage text lists as well.
TEST(ReportCancel, EachAnswerHasItsExitCodeAndLine) {
  struct Case {
    Result result;
    int exit_code;
    std::string line;
  };
  // The cases differ in where the call stopped: an OK answer, a refusal by status, a call that
  // failed, a connection closed without an answer, and answers that cannot be read. The byte 0xff
  // is no complete protobuf field, so that response fails to parse although its status is OK, and
  // the exit is 6, not 0.
  const Case cases[] = {
      {Cancelled("http://u:***@h/a.img", "downloading", true), 0,
       "tessalctl: cancelled the update to http://u:***@h/a.img while downloading; the image is removed and the "
       "boot default unchanged"},
      {Cancelled("http://h/a.img", "flushing", false), 0,
       "tessalctl: cancelled the update to http://h/a.img while flushing; it is still stopping (tessalctl watch shows "
       "when it has ended), and the boot default stays unchanged"},
      {Answer(StatusCode::kFailedPrecondition, "no update is running"), 8,
       "tessalctl: nothing to cancel: no update is running"},
      {Answer(StatusCode::kFailedPrecondition, "the update is already being cancelled by uid 0 pid 7"), 8,
       "tessalctl: nothing to cancel: the update is already being cancelled by uid 0 pid 7"},
      {Answer(StatusCode::kAborted, "too late to cancel: the boot switch has started, and the update goes on"), 9,
       "tessalctl: too late to cancel: the boot switch has started, and the update goes on"},
      // A daemon from before the cancel.
      {Answer(StatusCode::kUnimplemented, "unknown service agent.Control"), 1,
       "tessalctl: cancel failed: unknown service agent.Control (Unimplemented)"},
      {Failure(CallError::Kind::kConnect, ENOENT, "connect /s: no such file or directory"), 3,
       "tessalctl: cannot connect to /s: no such socket; the daemon must be running (systemctl status tessald), and "
       "the caller root"},
      {Failure(CallError::Kind::kDeadline, 0, "no answer before the deadline"), 5,
       "tessalctl: no answer from the daemon within 60 s; the update may still be stopping (tessalctl watch shows it)"},
      {Failure(CallError::Kind::kTransport, 0, "connection closed in the middle of the answer"), 6,
       "tessalctl: the call to the daemon on /s broke: connection closed in the middle of the answer"},
      {UnaryOutcome{.end = UnaryOutcome::End::kClosedAfterRequest, .status = {}, .response = {}}, 6,
       "tessalctl: the daemon on /s closed the connection without answering the cancel (tessalctl watch shows "
       "whether the update still runs)"},
      {UnaryOutcome{.end = UnaryOutcome::End::kAnswered, .grpc = false, .status = {StatusCode::kUnknown, "unexpected "
       "HTTP status 500"}, .response = {}}, 6,
       "tessalctl: the answer of the daemon on /s was not gRPC (unexpected HTTP status 500)"},
      {UnaryOutcome{.end = UnaryOutcome::End::kAnswered, .status = {StatusCode::kOk, ""}, .response = "\xff"}, 6,
       "tessalctl: the daemon cancelled, but its answer could not be read"},
      // An answer without fields says only what it knows.
      {Cancelled("", "", false), 0,
       "tessalctl: cancelled the update; it is still stopping (tessalctl watch shows when it has ended), and the boot "
       "default stays unchanged"},
      {Cancelled("", "writing", true), 0,
       "tessalctl: cancelled the update while writing; the image is removed and the boot default unchanged"},
      {Cancelled("http://h/a.img", "", true), 0,
       "tessalctl: cancelled the update to http://h/a.img; the image is removed and the boot default unchanged"},
      // OK with no whole message: the conversation broke.
      {UnaryOutcome{.end = UnaryOutcome::End::kAnswered, .message_broken = true,
                    .status = {StatusCode::kInternal, "the answer ended without a whole response message"},
                    .response = {}},
       6,
       "tessalctl: the answer of the daemon on /s broke off (the answer ended without a whole response message); "
       "tessalctl watch shows whether the update still runs"},
      // What the daemon says reaches the terminal escaped.
      {Cancelled("http://h/\x1b[2Ja.img", "writing", true), 0,
       "tessalctl: cancelled the update to http://h/\\x1b[2Ja.img while writing; the image is removed and the boot "
       "default unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Every case uses the socket path /s, which is why the expected lines that name the socket say
    // /s.
    const Report report = ReportCancel("/s", c.result);
    EXPECT_EQ(report.exit_code, c.exit_code);
    EXPECT_EQ(report.line, c.line);
  }
}

// The three accepted forms are no option at all, the value as its own argument, and the value
// after an equals sign. The refusals tell a missing value from an empty one: "--socket" as the
// last argument needs a value, "--socket=" needs a path.
TEST(ParseCancelOptions, TakesOnlyTheSocket) {
  EXPECT_EQ(ParseCancelOptions({"cancel"})->socket_path, kDefaultSocket);
  EXPECT_EQ(ParseCancelOptions({"cancel", "--socket", "/s"})->socket_path, "/s");
  EXPECT_EQ(ParseCancelOptions({"cancel", "--socket=/t"})->socket_path, "/t");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  for (const Case& c : {Case{{"cancel", "http://h/a.img"}, "cancel takes only --socket PATH, not http://h/a.img"},
                        Case{{"cancel", "--socket"}, "option --socket needs a value"},
                        Case{{"cancel", "--socket="}, "option --socket needs a path"},
                        Case{{"cancel", "--force"}, "cancel takes only --socket PATH, not --force"}}) {
    SCOPED_TRACE(c.error);
    const auto parsed = ParseCancelOptions(c.args);
    // An assertion that stops the test, since error() may only be read when parsing failed.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

}  // namespace
}  // namespace tessalctl
