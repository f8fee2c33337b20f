#include "agent/fetch/fetcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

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
// here, moves into the file (decompressed as `unpack` says, when they are compressed) and the hashes.
std::expected<base::UniqueFd, int> OpenThroughCopier(const std::string& path, std::optional<ImageHashers>& hashers,
                                                     const UnpackOptions& unpack,
                                                     std::optional<HashingCopier>& copier) {
  auto file = OpenImageFile(path);
  if (!file) return std::unexpected(file.error());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  base::UniqueFd read_end(ends[0]);
  base::UniqueFd write_end(ends[1]);
  (void)::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe only means more wake-ups
  auto started = HashingCopier::Start(hashers ? std::move(*hashers) : ImageHashers{}, std::move(read_end),
                                     std::move(*file), path, unpack);
  hashers.reset();
  if (!started) return std::unexpected(EAGAIN);
  copier.emplace(std::move(*started));
  return write_end;
}

// The hashers `hashes` asks for; nullopt when it asks for none. Fails with "<what the digest is
// for>: <why the library did not load>".
std::expected<std::optional<ImageHashers>, base::Error> LoadHashers(ImageHashes hashes) {
  if (!hashes.sha256 && !hashes.blake2b512) return std::nullopt;
  ImageHashers hashers;
  if (hashes.sha256) {
    auto loaded = digest::Sha256Hasher::Load();
    if (!loaded) return base::Fail("image digest: " + loaded.error().text);
    hashers.sha256.emplace(std::move(*loaded));
  }
  if (hashes.blake2b512) {
    auto loaded = minisign::Blake2b512Hasher::Load();
    if (!loaded) return base::Fail("image signature: " + loaded.error().text);
    hashers.blake2b512.emplace(std::move(*loaded));
  }
  return hashers;
}

// Who the helpers run as: never root, since they parse what a remote server sends; unset where
// this process is not root.
std::expected<std::optional<process::ChildIdentity>, base::Error> HelpersIdentity() {
  if (::geteuid() != 0) return std::nullopt;
  auto user = HelperIdentity();
  if (!user) return std::unexpected(user.error());
  return *user;
}

// What the daemon does when the helper speaks on the channel: `serve(channel, last_word)` answers
// and returns false once the conversation is over, setting `last_word` when the helper showed it
// is getting on.
using ChannelServer = std::function<bool(int channel, Clock::time_point& last_word)>;

// How a helper run went: its outcome, and whether the daemon killed it for its silence.
struct HelperRun {
  process::Outcome outcome;
  bool silenced = false;
};

// Runs the helper at `program` with `args`, the URL (and the trust material the environment names) on
// its input and the channel served by `serve`, under `stop` when set; kills it once it has been
// silent for HelperSilenceLimit(stall_limit). Fails, `get` before the text, when it cannot start it.
std::expected<HelperRun, base::Error> RunHelper(const std::string& program, const std::vector<std::string>& args,
                                                const std::string& url, const std::string& get,
                                                std::chrono::milliseconds stall_limit, const ChannelServer& serve,
                                                process::Stopper* stop) {
  // The first NUL byte ends the URL on the helper's input (helper_input.h).
  if (url.find('\0') != std::string::npos) return base::Fail(get + "download helper: the URL holds a NUL byte");
  // Read here, as root: the helper's user may not reach the file.
  auto ca_bundle = TrustBundleFromEnvironment();
  if (!ca_bundle) return base::Fail(get + ca_bundle.error().text);
  auto channel = MakeImageChannel();
  if (!channel) return base::Fail(get + "download helper: socketpair: " + base::ErrnoText(channel.error()));
  const int daemon_end = channel->first.get();
  // When the helper last said something that shows it is getting on.
  Clock::time_point last_word = Clock::now();
  process::SideChannel side{std::move(channel->second), daemon_end,
                            [&, daemon_end] { return serve(daemon_end, last_word); }};
  // The helper bounds its own stalls, but a helper that no longer runs (stopped, or taken over and
  // idling) would hold the update, and every later one, for good: past the silence limit it is
  // killed. It starts no process of its own (its system-call filter ends it for trying), so its
  // pid is all there is to stop.
  const std::chrono::seconds silence_limit = HelperSilenceLimit(stall_limit);
  HelperRun run;
  const process::Observer watch{.tick = [&](pid_t pid) {
                                  if (run.silenced || Clock::now() - last_word < silence_limit) return;
                                  ::kill(pid, SIGKILL);
                                  run.silenced = true;
                                },
                                .interval = kWatchInterval,
                                .stop = stop};
  auto identity = HelpersIdentity();
  if (!identity) return base::Fail(get + "download helper: " + identity.error().text);
  run.outcome = process::RunWithInput(program, args, HelperInputText({url, std::move(*ca_bundle)}), std::move(side),
                                      *identity, watch);
  return run;
}

// A helper run that failed, as the caller is to see it: the helper's own text, or how it ended.
base::Error HelperFailure(const std::string& get, std::chrono::milliseconds stall_limit, HelperRun& run) {
  if (run.silenced) {
    return base::Error(get + "download helper: no word from it for " +
                       std::to_string(HelperSilenceLimit(stall_limit).count()) + " s; stopped it");
  }
  process::Outcome& outcome = run.outcome;
  if (outcome.exit_status == kFetchFailed && !outcome.output.empty()) return base::Error(std::move(outcome.output));
  std::string text = get + "download helper: " +
                     (outcome.failure->text == kSandboxKill ? "stopped by its sandbox (" + outcome.failure->text + ")"
                                                           : outcome.failure->text);
  if (!outcome.output.empty()) text += " out:" + outcome.output;
  return base::Error(std::move(text));
}

}  // namespace

std::chrono::seconds HelperSilenceLimit(std::chrono::milliseconds stall_limit) {
  return std::chrono::ceil<std::chrono::seconds>(2 * stall_limit + kSilenceMargin);
}

std::expected<FetchedImage, base::Error> FetchWithHelper(const std::string& program, const std::string& url,
                                                         const std::string& path,
                                                         std::chrono::milliseconds stall_limit, ImageHashes hashes,
                                                         const ProgressSink& progress, process::Stopper* stop,
                                                         UnpackOptions unpack) {
  const std::string get = "Get " + base::QuoteText(http::RedactPassword(url)) + ": ";
  // Before any byte is fetched: a directory others may write would let them swap the file.
  if (auto safe = CheckDownloadDirectory(path); !safe) return std::unexpected(safe.error());
  // The decompressor runs as the download helper does.
  auto identity = HelpersIdentity();
  if (!identity) return base::Fail(get + "download helper: " + identity.error().text);
  unpack.identity = *identity;
  auto loaded = LoadHashers(hashes);
  if (!loaded) return std::unexpected(loaded.error());
  std::optional<ImageHashers> hashers = std::move(*loaded);
  const bool hashing = hashers.has_value();
  // Declared before the helper runs, so that the copy is waited for on every path out.
  std::optional<HashingCopier> copier;
  uint64_t reported = 0;
  // The request for the file, then the reports of how far the download got.
  ChannelTurn turn = ChannelTurn::kRequest;
  const ChannelServer serve = [&](int channel, Clock::time_point& last_word) {
    if (turn != ChannelTurn::kRequest) {
      // A report of more bytes than before shows the helper is getting on.
      turn = HearProgress(channel, [&](const DownloadProgress& now) {
        if (now.received > reported) {
          reported = now.received;
          last_word = Clock::now();
        }
        if (progress) progress(now);
      });
      return turn != ChannelTurn::kOver;
    }
    // Always through the copier: only the daemon's copy can tell a compressed image and write it
    // decompressed.
    turn = AnswerImageRequest(channel, [&] { return OpenThroughCopier(path, hashers, unpack, copier); });
    if (turn != ChannelTurn::kRequest) last_word = Clock::now();
    return turn != ChannelTurn::kOver;
  };
  auto run = RunHelper(program, {path, std::to_string(stall_limit.count())}, url, get, stall_limit, serve, stop);
  if (!run) return std::unexpected(run.error());
  ImageDigests digests;
  if (copier) {
    // The helper has exited and the daemon sent its copy of the pipe away: the copy ends here.
    auto copied = copier->Finish();
    // A copy that stopped the helper's pipe leaves the helper only a broken pipe to report; a
    // compressed stream cut short may be the helper's own failure, whose text says more.
    if (!copied && !run->silenced && (copier->StoppedTheSource() || !run->outcome.failure)) {
      return std::unexpected(copied.error());
    }
    if (copied) digests = *copied;
  }
  if (run->silenced || run->outcome.failure) return std::unexpected(HelperFailure(get, stall_limit, *run));
  if (hashing && !copier) {
    return base::Fail(std::string(hashes.sha256 ? "image digest" : "image signature") +
                      ": the download helper never asked for the file");
  }
  return FetchedImage{path, digests.sha256, digests.blake2b512};
}

std::expected<std::string, base::Error> FetchBodyWithHelper(const std::string& program, const std::string& url,
                                                            size_t max_bytes, std::chrono::milliseconds stall_limit,
                                                            process::Stopper* stop) {
  const std::string get = "Get " + base::QuoteText(http::RedactPassword(url)) + ": ";
  // The helper asks for no file here: a request is refused, and anything else ends the talk.
  ChannelTurn turn = ChannelTurn::kRequest;
  const ChannelServer serve = [&turn](int channel, Clock::time_point&) {
    if (turn == ChannelTurn::kRequest) {
      turn = AnswerImageRequest(channel, [] { return std::expected<base::UniqueFd, int>(std::unexpected(EPERM)); });
    } else {
      turn = HearProgress(channel, {});
    }
    return turn != ChannelTurn::kOver;
  };
  auto run = RunHelper(program, {kBodyOption, std::to_string(max_bytes), std::to_string(stall_limit.count())}, url,
                       get, stall_limit, serve, stop);
  if (!run) return std::unexpected(run.error());
  if (run->silenced || run->outcome.failure) return std::unexpected(HelperFailure(get, stall_limit, *run));
  std::string& body = run->outcome.output;
  if (body.size() > max_bytes + 1) body.resize(max_bytes + 1);  // a helper that said more than it should
  return std::move(body);
}

}  // namespace agent
