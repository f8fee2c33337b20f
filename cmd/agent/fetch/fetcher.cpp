#include "agent/fetch/fetcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "agent/fetch/hashing_copier.h"
#include "agent/fetch/helper_input.h"
#include "agent/fetch/helper_user.h"
#include "agent/fetch/image_channel.h"
#include "agent/fetch/trust_bundle.h"
#include "base/text.h"
#include "http/redact.h"
#include "process/run.h"

namespace agent {
namespace {

// How a helper ends that its system-call filter stopped (see sandbox.h).
constexpr const char* kSandboxKill = "signal: bad system call";

// A pipe as large as an unprivileged one may be, so that the helper rarely waits on the copier.
constexpr int kPipeBytes = 1024 * 1024;

// Time the helper's own bound leaves it beyond its stall window (see HelperSilenceLimit).
constexpr std::chrono::seconds kSilenceMargin(5);
// How often the daemon looks at how long the helper has been silent.
constexpr std::chrono::milliseconds kWatchInterval(500);

using Clock = std::chrono::steady_clock;

// Opens the download file and answers with the write end of a pipe whose bytes `copier`, started
// here, moves into the file and the hash.
std::expected<base::UniqueFd, int> OpenThroughCopier(const std::string& path, std::optional<digest::Sha256Hasher>& hasher,
                                                     std::optional<HashingCopier>& copier) {
  auto file = OpenImageFile(path);
  if (!file) return std::unexpected(file.error());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd read_end(ends[0]);
  base::UniqueFd write_end(ends[1]);
  (void)::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe only means more wake-ups
  auto started = HashingCopier::Start(std::move(*hasher), std::move(read_end), std::move(*file), path);
  hasher.reset();
  if (!started) return std::unexpected(EAGAIN);
  copier.emplace(std::move(*started));
  return write_end;
}

}  // namespace

std::chrono::seconds HelperSilenceLimit(std::chrono::milliseconds stall_limit) {
  return std::chrono::ceil<std::chrono::seconds>(2 * stall_limit + kSilenceMargin);
}

std::expected<FetchedImage, base::Error> FetchWithHelper(const std::string& program, const std::string& url,
                                                         const std::string& path,
                                                         std::chrono::milliseconds stall_limit, bool hash,
                                                         const ProgressSink& progress) {
  const std::string get = "Get " + base::QuoteText(http::RedactPassword(url)) + ": ";
  // The first NUL byte ends the URL on the helper's input (helper_input.h).
  if (url.find('\0') != std::string::npos) return base::Fail(get + "download helper: the URL holds a NUL byte");
  // Read here, as root: the helper's user may not reach the file.
  auto ca_bundle = TrustBundleFromEnvironment();
  if (!ca_bundle) return base::Fail(get + ca_bundle.error().text);
  std::optional<digest::Sha256Hasher> hasher;
  if (hash) {
    auto loaded = digest::Sha256Hasher::Load();
    if (!loaded) return base::Fail("image digest: " + loaded.error().text);
    hasher.emplace(std::move(*loaded));
  }
  auto channel = MakeImageChannel();
  if (!channel) return base::Fail(get + "download helper: socketpair: " + base::ErrnoText(channel.error()));
  // Declared before the helper runs, so that the copy is waited for on every path out.
  std::optional<HashingCopier> copier;
  const int daemon_end = channel->first.get();
  // When the helper last said something that shows it is getting on: its request for the file, or
  // a report of more bytes than before.
  Clock::time_point last_word = Clock::now();
  uint64_t reported = 0;
  const ProgressSink heard = [&](const DownloadProgress& now) {
    if (now.received > reported) {
      reported = now.received;
      last_word = Clock::now();
    }
    if (progress) progress(now);
  };
  // The request for the file, then the reports of how far the download got.
  ChannelTurn turn = ChannelTurn::kRequest;
  process::SideChannel side{std::move(channel->second), daemon_end, [&, daemon_end] {
                              if (turn != ChannelTurn::kRequest) {
                                turn = HearProgress(daemon_end, heard);
                                return turn != ChannelTurn::kOver;
                              }
                              if (!hasher) {
                                turn = AnswerImageRequest(daemon_end, path);
                              } else {
                                turn = AnswerImageRequest(daemon_end,
                                                          [&] { return OpenThroughCopier(path, hasher, copier); });
                              }
                              if (turn != ChannelTurn::kRequest) last_word = Clock::now();
                              return turn != ChannelTurn::kOver;
                            }};
  // The helper bounds its own stalls, but a helper that no longer runs (stopped, or taken over and
  // idling) would hold the update, and every later one, for good: past the silence limit it is
  // killed. It starts no process of its own (its system-call filter ends it for trying), so its
  // pid is all there is to stop.
  const std::chrono::seconds silence_limit = HelperSilenceLimit(stall_limit);
  bool silenced = false;
  const process::Observer watch{.tick = [&](pid_t pid) {
                                  if (silenced || Clock::now() - last_word < silence_limit) return;
                                  ::kill(pid, SIGKILL);
                                  silenced = true;
                                },
                                .interval = kWatchInterval};
  // Never as root: the helper parses what a remote server sends.
  std::optional<process::ChildIdentity> identity;
  if (::geteuid() == 0) {
    auto user = HelperIdentity();
    if (!user) return base::Fail(get + "download helper: " + user.error().text);
    identity = *user;
  }
  process::Outcome outcome =
      process::RunWithInput(program, {path, std::to_string(stall_limit.count())},
                            HelperInputText({url, std::move(*ca_bundle)}), std::move(side), identity, watch);
  std::optional<digest::Sha256> sha256;
  if (copier) {
    // The helper has exited and the daemon sent its copy of the pipe away: the copy ends here.
    auto copied = copier->Finish();
    if (!copied && !silenced) return std::unexpected(copied.error());  // the helper's own failure is then a broken pipe
    if (copied) sha256 = *copied;
  }
  if (silenced) {
    return base::Fail(get + "download helper: no word from it for " + std::to_string(silence_limit.count()) +
                      " s; stopped it");
  }
  if (!outcome.failure) {
    if (hash && !sha256) return base::Fail("image digest: the download helper never asked for the file");
    return FetchedImage{path, sha256};
  }
  if (outcome.exit_status == kFetchFailed && !outcome.output.empty()) {
    return base::Fail(std::move(outcome.output));
  }
  std::string text = get + "download helper: " +
                     (outcome.failure->text == kSandboxKill ? "stopped by its sandbox (" + outcome.failure->text + ")"
                                                           : outcome.failure->text);
  if (!outcome.output.empty()) text += " out:" + outcome.output;
  return base::Fail(std::move(text));
}

}  // namespace agent
