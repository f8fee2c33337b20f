// What an update may do to the machine it runs on. The update sequence reaches the host only
// through this interface: main passes the real one, unit tests a recording fake.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "agent/fetch/fetcher.h"
#include "agent/fetch/progress.h"
#include "base/error.h"
#include "process/run.h"
#include "process/stopper.h"

namespace agent {

class Host {
 public:
  virtual ~Host() = default;

  // Runs `name` with `args` to its end: what it printed, and how it failed if it did.
  virtual process::Outcome Run(const std::string& name, const std::vector<std::string>& args) = 0;

  // Runs `name` as Run does, calling `tick` with its process id about every 250 ms while it runs,
  // on the calling thread. `stop`, when set, can end it with everything it started, from another
  // thread (process/stopper.h).
  virtual process::Outcome RunObserved(const std::string& name, const std::vector<std::string>& args,
                                       const std::function<void(pid_t)>& tick, process::Stopper* stop) = 0;

  // Downloads `url` into the file at `path`; the result holds each digest `hashes` asks for, of
  // every byte written to the file. A transfer that receives fewer than 1024 bytes within any
  // `stall_limit` fails. `progress` hears how far it got, on the calling thread. `stop`, when set,
  // can end the download from another thread, which then fails.
  virtual std::expected<FetchedImage, base::Error> Fetch(const std::string& url, const std::string& path,
                                                         std::chrono::milliseconds stall_limit, ImageHashes hashes,
                                                         const ProgressSink& progress, process::Stopper* stop) = 0;

  // Fetches the small file at `url` (an image's signature) into memory, as Fetch fetches an
  // image; a body longer than `max_bytes` comes back as its first `max_bytes` + 1 bytes.
  virtual std::expected<std::string, base::Error> FetchBody(const std::string& url, size_t max_bytes,
                                                            std::chrono::milliseconds stall_limit,
                                                            process::Stopper* stop) = 0;

  // Logs one info line.
  virtual void Log(const std::string& message) = 0;

  // Makes what was written to the file or device at `path` durable.
  virtual std::expected<void, base::Error> FlushFile(const std::string& path) = 0;

  // Flushes every file system.
  virtual void FlushAll() = 0;

  // Restarts the machine at once; returns only when the restart was refused, with the cause.
  virtual base::Error Restart() = 0;
};

}  // namespace agent
