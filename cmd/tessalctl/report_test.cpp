/*
 * Pins the exit code and the exact line that tessalctl gives for each way an update call can end.
 * Small builders make the inputs: the options of an update, and call results that are an answer, a
 * foreign answer or a failure. The table tests pass these to ReportUpdate or JudgeUpdate and
 * compare whole strings, so a change of wording in a report must be repeated here. No socket is
 * opened; results are built by hand, and URLs and paths are only text to be quoted, masked and
 * escaped.
 */
#include "tessalctl/report.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessalctl {
namespace {

using rpc::CallError;
using base::StatusCode;
using rpc::UnaryOutcome;
using Result = std::expected<UnaryOutcome, CallError>;

// The 30 seconds set here are the "within 30 s" of the expected timeout lines. The socket path
// keeps its default, so a test whose expected lines name the socket has to set it itself.
Options UpdateOf(const std::string& url) {
  Options options;
  options.image_url = url;
  options.timeout_seconds = 30;
  return options;
}

// Leaves `grpc` and `message_broken` at their defaults, so the status counts as the daemon's own
// verdict on the update. An OK code built this way is the "done" answer of the JudgeUpdate cases.
Result Answer(StatusCode code, const std::string& message) {
  return UnaryOutcome{.end = UnaryOutcome::End::kAnswered, .status = {code, message}, .response = {}};
}

// An answer that was not gRPC's: an HTTP status without grpc-status, or a stream reset before any
// headers (no status at all).
Result NotGrpc(StatusCode code, const std::string& message) {
  // `grpc = false` is the only difference from Answer, and it outweighs the code: kUnknown from
  // Answer expects kExitUpdateFailed, while kUnknown from here expects kExitBrokenCall, since
  // nothing shows that the update ran.
  return UnaryOutcome{.end = UnaryOutcome::End::kAnswered, .grpc = false, .status = {code, message}, .response = {}};
}

// `system_error` is an errno value in the kConnect cases and 0 in the others. `text` is the
// error's own wording, which the report uses only where it has no better words for the errno.
Result Failure(CallError::Kind kind, int system_error, const std::string& text) {
  return std::unexpected(CallError{kind, system_error, base::Error(text)});
}

// Covers ReportUpdate without a state stream, where a connection closed after the request is taken
// as the restart. Among gRPC answers, Aborted gives kExitBusy, Cancelled gives kExitCancelled, and
// the Unknown and Internal cases give kExitUpdateFailed. The status name is appended for Internal
// and Aborted but not for Unknown: "... unmarshalling request (Internal)" against "... 404 Not
// Found".
TEST(ReportUpdate, EachEndingHasItsExitCodeAndLine) {
  const std::string url = "http://u:secret@h/a.img";
  struct Case {
    Result result;
    int exit_code;
    std::string line;
  };
  // The advice that ends the four kConnect lines and no others: only there was the daemon never
  // reached.
  const std::string reach = "; the daemon must be running (systemctl status tessald), and the caller root";
  // In the connect cases the text "x" must not appear in the line, which proves that the words for
  // ECONNREFUSED and EACCES come from the errno. ENOTSOCK has no words of its own, so the error's
  // text follows "cannot connect to /s: " whole, even though that names the path twice.
  const Case cases[] = {
      {UnaryOutcome{.end = UnaryOutcome::End::kClosedAfterRequest, .status = {}, .response = {}}, kExitRestarting,
       "tessalctl: update to http://u:***@h/a.img accepted; the daemon closed the connection as the machine restarts"},
      {Answer(StatusCode::kUnknown, "Get \"http://u:***@h/a.img\": unexpected HTTP status 404 Not Found"),
       kExitUpdateFailed, "tessalctl: update failed: Get \"http://u:***@h/a.img\": unexpected HTTP status 404 Not Found"},
      {Answer(StatusCode::kInternal, "grpc: error unmarshalling request"), kExitUpdateFailed,
       "tessalctl: update failed: grpc: error unmarshalling request (Internal)"},
      {Answer(StatusCode::kAborted, "update already in progress"), kExitBusy,
       "tessalctl: update failed: update already in progress (Aborted); retry once it has ended"},
      {Answer(StatusCode::kCancelled, "update cancelled by uid 0 pid 4242"), kExitCancelled,
       "tessalctl: update to http://u:***@h/a.img stopped: update cancelled by uid 0 pid 4242; the boot default is "
       "unchanged"},
      // A message that quotes the URL as given never shows its password.
      {Answer(StatusCode::kUnknown, "bad " + url), kExitUpdateFailed, "tessalctl: update failed: bad http://u:***@h/a.img"},
      {Failure(CallError::Kind::kConnect, ENOENT, "connect /s: no such file or directory"), kExitUnreachable,
       "tessalctl: cannot connect to /s: no such socket" + reach},
      {Failure(CallError::Kind::kConnect, ECONNREFUSED, "x"), kExitUnreachable,
       "tessalctl: cannot connect to /s: connection refused (nothing is listening on it)" + reach},
      {Failure(CallError::Kind::kConnect, EACCES, "x"), kExitUnreachable,
       "tessalctl: cannot connect to /s: permission denied" + reach},
      {Failure(CallError::Kind::kConnect, ENOTSOCK, "connect /s: socket operation on non-socket"), kExitUnreachable,
       "tessalctl: cannot connect to /s: connect /s: socket operation on non-socket" + reach},
      {Failure(CallError::Kind::kDeadline, 0, "no answer before the deadline"), kExitTimedOut,
       "tessalctl: no answer from the daemon within 30 s; the update may still be running (journalctl -u tessald)"},
      {Failure(CallError::Kind::kTransport, 0, "connection closed before the request was sent"), kExitBrokenCall,
       "tessalctl: the call to the daemon on /s broke: connection closed before the request was sent"},
      {NotGrpc(StatusCode::kUnknown, "unexpected HTTP status 500"), kExitBrokenCall,
       "tessalctl: the answer of the daemon on /s was not gRPC (unexpected HTTP status 500); the update to "
       "http://u:***@h/a.img may not have run (journalctl -u tessald)"},
      // OK without the whole response message: the conversation broke, whatever the status claimed.
      {UnaryOutcome{.end = UnaryOutcome::End::kAnswered, .message_broken = true,
                    .status = {StatusCode::kInternal, "the answer ended without a whole response message"},
                    .response = {}},
       kExitBrokenCall,
       "tessalctl: the answer of the daemon on /s broke off (the answer ended without a whole response message); the "
       "update to http://u:***@h/a.img may not have run (journalctl -u tessald)"},
      {NotGrpc(StatusCode::kUnknown, "unexpected HTTP status "), kExitBrokenCall,
       "tessalctl: the answer of the daemon on /s was not gRPC (unexpected HTTP status ); the update to "
       "http://u:***@h/a.img may not have run (journalctl -u tessald)"},
      {NotGrpc(StatusCode::kInternal, "the answer carries no grpc-status"), kExitBrokenCall,
       "tessalctl: the answer of the daemon on /s was not gRPC (the answer carries no grpc-status); the update to "
       "http://u:***@h/a.img may not have run (journalctl -u tessald)"},
  };
  for (const Case& c : cases) {
    // The expected line identifies the failing case. The checks are EXPECT, not ASSERT, so one
    // mismatch does not hide the cases after it.
    SCOPED_TRACE(c.line);
    Options options = UpdateOf(url);
    // A short fixed path, so that the expected lines can spell out "/s".
    options.socket_path = "/s";
    const Report report = ReportUpdate(options, c.result);
    EXPECT_EQ(report.exit_code, c.exit_code);
    EXPECT_EQ(report.line, c.line);
    // Separate from the equality above, so that a password copied by mistake into an expected line
    // fails too.
    EXPECT_EQ(report.line.find("secret"), std::string::npos);
  }
}

// Output goes to a terminal, where a raw escape sequence could retitle the window or clear the
// screen, and a raw line break would split the one-line report.
TEST(ReportUpdate, TextFromOutsideStaysOnOneLineAndMovesNothing) {
  // A server's reason as the daemon quotes it, a command's output with line breaks, and a URL and
  // socket path typed with control characters; the password is masked before the escaping.
  const std::string hostile = "404 Bad \x1b]0;pwned\x07\x1b[2J\xff\xfe x";
  // Each backslash is doubled because the report holds the escape as visible characters: the byte
  // 0x1b becomes the four characters \x1b, and 0x07 becomes \a. The printable rest of a sequence,
  // such as [2J, stays, harmless without its escape byte.
  const std::string shown = "404 Bad \\x1b]0;pwned\\a\\x1b[2J\\xff\\xfe x";
  // Holds both a password and a control character, so masking and escaping must both work on the
  // same text.
  const std::string url = "http://u:secret@h/\x1b[2Ja.img";
  // No exit code here: this test is about the text alone.
  struct Case {
    Result result;
    std::string line;
  };
  // The cases differ in where the outside text enters: the message of a failed answer, a command's
  // output, a busy answer, the URL from the options, and a transport error together with the
  // socket path.
  const Case cases[] = {
      {Answer(StatusCode::kUnknown, "Get \"" + url + "\": unexpected HTTP status " + hostile),
       "tessalctl: update failed: Get \"http://u:***@h/\\x1b[2Ja.img\": unexpected HTTP status " + shown},
      {Answer(StatusCode::kUnknown, "fail to run command:dd [] out:line one\nline two\r\n err:exit status 1"),
       "tessalctl: update failed: fail to run command:dd [] out:line one\\nline two\\r\\n err:exit status 1"},
      {Answer(StatusCode::kAborted, "busy\n"), "tessalctl: update failed: busy\\n (Aborted); retry once it has ended"},
      {UnaryOutcome{.end = UnaryOutcome::End::kClosedAfterRequest, .status = {}, .response = {}},
       "tessalctl: update to http://u:***@h/\\x1b[2Ja.img accepted; the daemon closed the connection as the "
       "machine restarts"},
      {Failure(CallError::Kind::kTransport, 0, "http2: " + hostile),
       "tessalctl: the call to the daemon on /s\\n broke: http2: " + shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Options options = UpdateOf(url);
    // The line break shows only in the transport case, the one line here that names the socket; it
    // must come out as "/s\n" in visible characters.
    options.socket_path = "/s\n";
    const Report report = ReportUpdate(options, c.result);
    EXPECT_EQ(report.line, c.line);
  }
}

// ReportInterrupted takes no call result, because the call had not ended when waiting stopped. The
// line must therefore promise nothing about the outcome, and the URL is masked and escaped as in
// the other reports.
TEST(ReportInterrupted, SaysTheUpdateGoesOnAndHowToStopIt) {
  const Report report = ReportInterrupted(UpdateOf("http://u:secret@h/\x1b[2Ja.img"));
  // The literal number pins what callers see; a comparison with kExitInterrupted would still pass
  // if the constant changed.
  EXPECT_EQ(report.exit_code, 130);
  EXPECT_EQ(report.line,
            "tessalctl: interrupted; the update to http://u:***@h/\\x1b[2Ja.img goes on in the daemon: \"tessalctl "
            "cancel\" stops it, \"tessalctl watch\" follows it");
}

// A connection that closed after the request is the restart only when the stream saw this update
// past the boot switch, or when the daemon has no stream to say; every other ending reads as
// ReportUpdate has it, whatever the stream showed.
TEST(JudgeUpdate, AClosedConnectionIsARestartOnlyPastTheBootSwitch) {
  const std::string url = "http://u:secret@h/a.img";
  // Shared by the first six cases, so their different verdicts can only come from what the stream
  // showed.
  const Result closed = UnaryOutcome{.end = UnaryOutcome::End::kClosedAfterRequest, .status = {}, .response = {}};
  // The same wording that ReportUpdate gives for a closed connection, expected here both past the
  // switch and without a stream.
  const std::string restart =
      "tessalctl: update to http://u:***@h/a.img accepted; the daemon closed the connection as the machine restarts";
  using Stream = WatchedUpdate::Stream;
  // `name` is needed because several cases expect the same line, which could not tell them apart
  // in a failure.
  struct Case {
    const char* name;
    Result result;
    WatchedUpdate watched;
    int exit_code;
    std::string line;
  };
  // The WatchedUpdate values are positional: stream, past_switch, last_phase, failure. Reordering
  // the struct's fields would break or change these cases. Having last seen SWITCHING is not
  // enough for success, as `past_switch` is still false: the expected code is kExitBrokenCall.
  // IDLE gets "before the update started" instead of "during idle". The `failure` text appears
  // only for a closed connection with kFailed, escaped like other outside text; the "x" of the
  // other cases must stay out of the line.
  const Case cases[] = {
      {"past the switch", closed, {Stream::kFollowed, true, agent::State::RESTARTING, ""}, kExitRestarting, restart},
      {"no stream on the daemon", closed, {Stream::kMissing, false, std::nullopt, "x"}, kExitRestarting, restart},
      {"gone while writing", closed, {Stream::kFollowed, false, agent::State::WRITING, ""}, kExitBrokenCall,
       "tessalctl: the daemon went away during writing; the update to http://u:***@h/a.img did not finish "
       "(journalctl -u tessald)"},
      {"gone while switching", closed, {Stream::kFollowed, false, agent::State::SWITCHING, ""}, kExitBrokenCall,
       "tessalctl: the daemon went away during switching; the update to http://u:***@h/a.img did not finish "
       "(journalctl -u tessald)"},
      {"gone before the start", closed, {Stream::kFollowed, false, agent::State::IDLE, ""}, kExitBrokenCall,
       "tessalctl: the daemon went away before the update started; the update to http://u:***@h/a.img did not "
       "finish (journalctl -u tessald)"},
      {"stream broken", closed, {Stream::kFailed, false, std::nullopt, "the connection closed\n"}, kExitBrokenCall,
       "tessalctl: the daemon closed the connection, and its state could not be followed (the connection "
       "closed\\n): the update to http://u:***@h/a.img may not have finished (journalctl -u tessald)"},
      {"failure past the switch", Answer(StatusCode::kUnknown, "reboot: not permitted"),
       {Stream::kFollowed, true, agent::State::RESTARTING, ""}, kExitUpdateFailed,
       "tessalctl: update failed: reboot: not permitted"},
      {"busy", Answer(StatusCode::kAborted, "update already in progress"),
       {Stream::kFollowed, false, agent::State::DOWNLOADING, ""}, kExitBusy,
       "tessalctl: update failed: update already in progress (Aborted); retry once it has ended"},
      // An OK answer is success only with the stream showing this update past the switch.
      {"OK past the switch", Answer(StatusCode::kOk, ""), {Stream::kFollowed, true, agent::State::RESTARTING, ""},
       kExitRestarting, "tessalctl: update to http://u:***@h/a.img reported done without a restart"},
      {"OK with nothing past idle", Answer(StatusCode::kOk, ""), {Stream::kFollowed, false, agent::State::IDLE, ""},
       kExitBrokenCall,
       "tessalctl: the daemon answered that the update to http://u:***@h/a.img was done, but its state never showed "
       "it past the boot switch; the update did not finish (journalctl -u tessald)"},
      {"OK with the stream broken", Answer(StatusCode::kOk, ""), {Stream::kFailed, false, std::nullopt, "x"},
       kExitBrokenCall,
       "tessalctl: the daemon answered that the update to http://u:***@h/a.img was done, but its state never showed "
       "it past the boot switch; the update did not finish (journalctl -u tessald)"},
      {"OK from a daemon without a stream", Answer(StatusCode::kOk, ""), {Stream::kMissing, false, std::nullopt, "x"},
       kExitRestarting, "tessalctl: update to http://u:***@h/a.img reported done without a restart"},
      {"timed out", Failure(CallError::Kind::kDeadline, 0, "no answer before the deadline"),
       {Stream::kFollowed, false, agent::State::DOWNLOADING, ""}, kExitTimedOut,
       "tessalctl: no answer from the daemon within 30 s; the update may still be running (journalctl -u tessald)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The socket path stays at its default, since none of these expected lines names it.
    const Report report = JudgeUpdate(UpdateOf(url), c.result, c.watched);
    EXPECT_EQ(report.exit_code, c.exit_code);
    EXPECT_EQ(report.line, c.line);
  }
}

// These names end report lines, as in "(Internal)", so a changed spelling would change the output
// of ReportUpdate as well.
TEST(StatusName, NamesEveryCodeAndShowsUnknownNumbers) {
  EXPECT_EQ(StatusName(StatusCode::kOk), "OK");
  EXPECT_EQ(StatusName(StatusCode::kResourceExhausted), "ResourceExhausted");
  EXPECT_EQ(StatusName(StatusCode::kUnauthenticated), "Unauthenticated");
  // 17 is one past Unauthenticated (16), the last code gRPC defines. A peer can send such a
  // number, and it must still print as something readable.
  EXPECT_EQ(StatusName(static_cast<StatusCode>(17)), "Code(17)");
}

}  // namespace
}  // namespace tessalctl
