#include "agent/fetch/fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "agent/fetch/hashing_copier.h"
#include "agent/fetch/helper_user.h"
#include "agent/fetch/image_channel.h"
#include "base/text.h"
#include "http/redact.h"
#include "process/run.h"

namespace agent {
namespace {

// How a helper ends that its system-call filter stopped (see sandbox.h).
constexpr const char* kSandboxKill = "signal: bad system call";

// A pipe as large as an unprivileged one may be, so that the helper rarely waits on the copier.
constexpr int kPipeBytes = 1024 * 1024;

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

std::expected<FetchedImage, base::Error> FetchWithHelper(const std::string& program, const std::string& url,
                                                         const std::string& path,
                                                         std::chrono::milliseconds stall_limit, bool hash,
                                                         const ProgressSink& progress) {
  std::optional<digest::Sha256Hasher> hasher;
  if (hash) {
    auto loaded = digest::Sha256Hasher::Load();
    if (!loaded) return base::Fail("image digest: " + loaded.error().text);
    hasher.emplace(std::move(*loaded));
  }
  auto channel = MakeImageChannel();
  if (!channel) {
    return base::Fail("Get " + base::QuoteText(http::RedactPassword(url)) +
                      ": download helper: socketpair: " + base::ErrnoText(channel.error()));
  }
  // Declared before the helper runs, so that the copy is waited for on every path out.
  std::optional<HashingCopier> copier;
  const int daemon_end = channel->first.get();
  // The request for the file, then the reports of how far the download got.
  ChannelTurn turn = ChannelTurn::kRequest;
  process::SideChannel side{std::move(channel->second), daemon_end, [&, daemon_end] {
                              if (turn != ChannelTurn::kRequest) {
                                turn = HearProgress(daemon_end, progress);
                              } else if (!hasher) {
                                turn = AnswerImageRequest(daemon_end, path);
                              } else {
                                turn = AnswerImageRequest(daemon_end,
                                                          [&] { return OpenThroughCopier(path, hasher, copier); });
                              }
                              return turn != ChannelTurn::kOver;
                            }};
  // Never as root: the helper parses what a remote server sends.
  std::optional<process::ChildIdentity> identity;
  if (::geteuid() == 0) {
    auto user = HelperIdentity();
    if (!user) return base::Fail("Get " + base::QuoteText(http::RedactPassword(url)) + ": download helper: " + user.error().text);
    identity = *user;
  }
  process::Outcome outcome =
      process::RunWithInput(program, {path, std::to_string(stall_limit.count())}, url, std::move(side), identity);
  std::optional<digest::Sha256> sha256;
  if (copier) {
    // The helper has exited and the daemon sent its copy of the pipe away: the copy ends here.
    auto copied = copier->Finish();
    if (!copied) return std::unexpected(copied.error());  // the helper's own failure is then a broken pipe
    sha256 = *copied;
  }
  if (!outcome.failure) {
    if (hash && !sha256) return base::Fail("image digest: the download helper never asked for the file");
    return FetchedImage{path, sha256};
  }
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
