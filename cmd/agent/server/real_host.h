// The host as it is: real commands, the download helper, the logger, the kernel's flush and
// restart. Safe for concurrent use.
#pragma once

#include <string>

#include "agent/server/host.h"

namespace agent {

class RealHost final : public Host {
 public:
  // Downloads through the helper program at `fetch_program`, decompressing a compressed image with
  // the program at `unpack_program`.
  RealHost(std::string fetch_program, std::string unpack_program)
      : fetch_program_(std::move(fetch_program)), unpack_program_(std::move(unpack_program)) {}

  process::Outcome Run(const std::string& name, const std::vector<std::string>& args) override;
  process::Outcome RunObserved(const std::string& name, const std::vector<std::string>& args,
                               const std::function<void(pid_t)>& tick, process::Stopper* stop) override;
  std::expected<FetchedImage, base::Error> Fetch(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit, ImageHashes hashes,
                                                 const ProgressSink& progress, process::Stopper* stop) override;
  std::expected<std::string, base::Error> FetchBody(const std::string& url, size_t max_bytes,
                                                    std::chrono::milliseconds stall_limit,
                                                    process::Stopper* stop) override;
  void Log(const std::string& message) override;
  std::expected<void, base::Error> FlushFile(const std::string& path) override;
  void FlushAll() override;
  base::Error Restart() override;

 private:
  const std::string fetch_program_;
  const std::string unpack_program_;
};

// Opens `path` and fsyncs it; fails with "fail to flush <path>: <errno text>".
std::expected<void, base::Error> FsyncFile(const std::string& path);

}  // namespace agent
