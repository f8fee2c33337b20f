// The host as it is: real commands, the process-wide HTTP client, the logger, the kernel's
// flush and restart. Safe for concurrent use.
#pragma once

#include "agent/server/host.h"

namespace agent {

class RealHost final : public Host {
 public:
  process::Outcome Run(const std::string& name, const std::vector<std::string>& args) override;
  std::expected<std::string, base::Error> Fetch(const std::string& url, const std::string& path,
                                                std::chrono::milliseconds stall_limit) override;
  void Log(const std::string& message) override;
  std::expected<void, base::Error> FlushFile(const std::string& path) override;
  void FlushAll() override;
  base::Error Restart() override;
};

// Opens `path` and fsyncs it; fails with "fail to flush <path>: <errno text>".
std::expected<void, base::Error> FsyncFile(const std::string& path);

}  // namespace agent
