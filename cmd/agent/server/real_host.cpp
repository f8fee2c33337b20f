/*
 * Forwards each host operation to the process runner, the download helpers, the logger or the
 * kernel, and holds no state but the two program paths fixed at construction.
 */
#include "agent/server/real_host.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "agent/fetch/fetcher.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "log/log.h"

namespace agent {

process::Outcome RealHost::Run(const std::string& name, const std::vector<std::string>& args) {
  return process::Run(name, args);
}

process::Outcome RealHost::RunObserved(const std::string& name, const std::vector<std::string>& args,
                                       const std::function<void(pid_t)>& tick, process::Stopper* stop) {
  // An interval of 250 ms asks for about four ticks a second.
  return process::Run(name, args,
                      process::Observer{.tick = tick, .interval = std::chrono::milliseconds(250), .stop = stop});
}

std::expected<FetchedImage, base::Error> RealHost::Fetch(const std::string& url, const std::string& path,
                                                         std::chrono::milliseconds stall_limit, ImageHashes hashes,
                                                         const ProgressSink& progress, process::Stopper* stop) {
  UnpackOptions unpack;
  unpack.program = unpack_program_;
  return FetchWithHelper(fetch_program_, url, path, stall_limit, hashes, progress, stop, std::move(unpack));
}

std::expected<std::string, base::Error> RealHost::FetchBody(const std::string& url, size_t max_bytes,
                                                            std::chrono::milliseconds stall_limit,
                                                            process::Stopper* stop) {
  return FetchBodyWithHelper(fetch_program_, url, max_bytes, stall_limit, stop);
}

void RealHost::Log(const std::string& message) { logging::Info(message); }

std::expected<void, base::Error> RealHost::FlushFile(const std::string& path) { return FsyncFile(path); }

// sync() reports no result, so a caller that must know whether its data was flushed uses
// FlushFile.
void RealHost::FlushAll() { ::sync(); }

// The kernel restarts without flushing file systems, so FlushAll has to come first, as
// Server::reboot does. A successful call never returns: reaching the return statement means it
// failed, and errno tells why.
base::Error RealHost::Restart() {
  ::syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, nullptr);
  return base::Error(base::ErrnoText(errno));
}

std::expected<void, base::Error> FsyncFile(const std::string& path) {
  // A read-only descriptor is enough: fsync flushes the file's dirty data whichever process wrote
  // it, so this also covers what dd wrote before it exited.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A failed open skips the fsync, so errno belongs to whichever call failed.
  if (!file || ::fsync(file.get()) != 0) return base::Fail("fail to flush " + path + ": " + base::ErrnoText(errno));
  return {};
}

}  // namespace agent
