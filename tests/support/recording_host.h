// A host for unit tests of the update sequence: it records every request in order, runs commands
// and downloads for real (tests put fake tools first on PATH and serve images on loopback, and a
// hashed download goes through the daemon's own copier), and
// stands in for the log, the flushes and the restart, so nothing can restart the machine.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/fetch/download.h"
#include "agent/fetch/hashing_copier.h"
#include "agent/fetch/image_channel.h"
#include "agent/server/host.h"
#include "base/text.h"
#include "http/client.h"
#include "minisign/sodium.h"

namespace agent {

class RecordingHost final : public Host {
 public:
  process::Outcome Run(const std::string& name, const std::vector<std::string>& args) override {
    events.push_back("run " + name + " " + base::FormatList(args));
    return process::Run(name, args);
  }
  process::Outcome RunObserved(const std::string& name, const std::vector<std::string>& args,
                               const std::function<void(pid_t)>& tick, process::Stopper* stop) override {
    events.push_back("run " + name + " " + base::FormatList(args));
    return process::Run(name, args, process::Observer{.tick = tick, .interval = tick_interval, .stop = stop});
  }
  // With `hashes`, as the daemon does: the download writes into a pipe, and a HashingCopier copies
  // it into the file (a new one, OpenImageFile) and hashes exactly what it copied. The digests are
  // the copier's, never the file's read back, so a test can change the file behind it
  // (`behind_the_copier`) as a helper that wrote the file itself would. The download runs in this
  // process, where no stop reaches it.
  std::expected<FetchedImage, base::Error> Fetch(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit, ImageHashes hashes,
                                                 const ProgressSink& progress, process::Stopper*) override {
    events.push_back("fetch " + url + " to " + path + " stalling after " + std::to_string(stall_limit.count()) + "ms");
    if (!hashes.sha256 && !hashes.blake2b512) {
      auto downloaded = download(url, path, stall_limit, client_, progress);
      if (!downloaded) return std::unexpected(downloaded.error());
      return FetchedImage{*downloaded, std::nullopt, std::nullopt};
    }
    ImageHashers hashers;
    if (hashes.sha256) {
      auto loaded = digest::Sha256Hasher::Load();
      if (!loaded) return std::unexpected(loaded.error());
      hashers.sha256.emplace(std::move(*loaded));
    }
    if (hashes.blake2b512) {
      auto loaded = minisign::Blake2b512Hasher::Load();
      if (!loaded) return std::unexpected(loaded.error());
      hashers.blake2b512.emplace(std::move(*loaded));
    }
    std::optional<HashingCopier> copier;
    const ImageOpener through_copier = [&]() -> std::expected<base::UniqueFd, int> {
      auto file = OpenImageFile(path);
      if (!file) return std::unexpected(file.error());
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
      base::UniqueFd write_end(ends[1]);
      auto started = HashingCopier::Start(std::move(hashers), base::UniqueFd(ends[0]), std::move(*file), path);
      if (!started) return std::unexpected(EAGAIN);
      copier.emplace(std::move(*started));
      return write_end;
    };
    // The download closes the pipe's write end when it returns, which ends the copy.
    auto downloaded = download(url, path, stall_limit, client_, through_copier, progress);
    std::optional<std::expected<ImageDigests, base::Error>> copied;
    if (copier) copied = copier->Finish();
    if (!downloaded) return std::unexpected(downloaded.error());
    if (!copied) return base::Fail("the download never opened the file");
    if (!*copied) return std::unexpected(copied->error());
    if (behind_the_copier) behind_the_copier(path);
    return FetchedImage{path, (*copied)->sha256, (*copied)->blake2b512};
  }
  std::expected<std::string, base::Error> FetchBody(const std::string& url, size_t max_bytes,
                                                    std::chrono::milliseconds stall_limit, process::Stopper*) override {
    events.push_back("fetch " + url + " into memory, at most " + std::to_string(max_bytes) + " bytes");
    return agent::FetchBody(url, max_bytes, stall_limit, client_);
  }
  void Log(const std::string& message) override {
    events.push_back("log " + message);
    log_lines.push_back(message);
  }
  std::expected<void, base::Error> FlushFile(const std::string& path) override {
    events.push_back("flush " + path);
    if (flush_failure) return base::Fail(*flush_failure);
    return {};
  }
  void FlushAll() override { events.push_back("flush all"); }
  base::Error Restart() override {
    events.push_back("restart");
    return base::Error("operation not permitted");
  }

  std::vector<std::string> events;     // what was asked of the host, in order
  std::vector<std::string> log_lines;  // what was logged, in order
  std::optional<std::string> flush_failure;  // set: FlushFile fails with this text
  std::chrono::milliseconds tick_interval{250};  // how often RunObserved ticks
  // Set: called with the image's path once a hashed download has been copied, as a helper that
  // wrote the file itself would have done.
  std::function<void(const std::string& path)> behind_the_copier;

 private:
  // Not the process client: that one reads the environment once, and some tests set it first.
  http::Client client_{http::ClientConfig{}};
};

}  // namespace agent
