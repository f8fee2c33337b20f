#include "agent/fetch/fetcher.h"

#include <unistd.h>

#include <optional>

#include "agent/fetch/helper_user.h"
#include "agent/fetch/image_channel.h"
#include "base/text.h"
#include "http/redact.h"
#include "process/run.h"

namespace agent {
namespace {

// How a helper ends that its system-call filter stopped (see sandbox.h).
constexpr const char* kSandboxKill = "signal: bad system call";

}  // namespace

std::expected<std::string, base::Error> FetchWithHelper(const std::string& program, const std::string& url,
                                                        const std::string& path,
                                                        std::chrono::milliseconds stall_limit) {
  auto channel = MakeImageChannel();
  if (!channel) {
    return base::Fail("Get " + base::QuoteText(http::RedactPassword(url)) +
                      ": download helper: socketpair: " + base::ErrnoText(channel.error()));
  }
  const int daemon_end = channel->first.get();
  process::SideChannel side{std::move(channel->second), daemon_end,
                            [daemon_end, &path] { return AnswerImageRequest(daemon_end, path); }};
  // Never as root: the helper parses what a remote server sends.
  std::optional<process::ChildIdentity> identity;
  if (::geteuid() == 0) {
    auto user = HelperIdentity();
    if (!user) return base::Fail("Get " + base::QuoteText(http::RedactPassword(url)) + ": download helper: " + user.error().text);
    identity = *user;
  }
  process::Outcome outcome =
      process::RunWithInput(program, {path, std::to_string(stall_limit.count())}, url, std::move(side), identity);
  if (!outcome.failure) return path;
  if (outcome.exit_status == kFetchFailed && !outcome.output.empty()) {
    return base::Fail(std::move(outcome.output));
  }
  std::string text = "Get " + base::QuoteText(http::RedactPassword(url)) + ": download helper: " +
                     (outcome.failure->text == kSandboxKill ? "stopped by its sandbox (" + outcome.failure->text + ")"
                                                           : outcome.failure->text);
  if (!outcome.output.empty()) text += " out:" + outcome.output;
  return base::Fail(std::move(text));
}

}  // namespace agent
