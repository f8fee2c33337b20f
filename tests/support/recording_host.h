// A host for unit tests of the update sequence: it records every request in order, runs commands
// and downloads for real (tests put fake tools first on PATH and serve images on loopback), and
// stands in for the log, the flushes and the restart, so nothing can restart the machine.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/fetch/download.h"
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
  // With `hashes`, the file is hashed once it is downloaded: the pipe the daemon hashes through is
  // the fetcher's, tested with it. The download runs in this process, where no stop reaches it.
  std::expected<FetchedImage, base::Error> Fetch(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit, ImageHashes hashes,
                                                 const ProgressSink& progress, process::Stopper*) override {
    events.push_back("fetch " + url + " to " + path + " stalling after " + std::to_string(stall_limit.count()) + "ms");
    auto downloaded = download(url, path, stall_limit, client_, progress);
    if (!downloaded) return std::unexpected(downloaded.error());
    FetchedImage image{*downloaded, std::nullopt, std::nullopt};
    if (hashes.sha256) {
      auto sha256 = digest::Sha256OfFile(*downloaded);
      if (!sha256) return std::unexpected(sha256.error());
      image.sha256 = *sha256;
    }
    if (hashes.blake2b512) {
      auto hasher = minisign::Blake2b512Hasher::Load();
      if (!hasher) return std::unexpected(hasher.error());
      std::ifstream file(*downloaded, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      hasher->Update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      image.blake2b512 = hasher->Finish();
    }
    return image;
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

 private:
  // Not the process client: that one reads the environment once, and some tests set it first.
  http::Client client_{http::ClientConfig{}};
};

}  // namespace agent
