// A scripted agent.OS implementation for wire tests and fuzz targets: the request's image_url says
// what Update does. Safe for concurrent calls.
#pragma once

#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/api/os_service.h"
#include "base/error.h"
#include "rpc/call_context.h"

namespace peers {

// image_url scripts, each answered by Update:
//   "ok"                       success, empty UpdateResponse
//   "err:<n>"                  success, UpdateResponse with err = n
//   "fail:<text>"              an error without status carrying <text> (reaches callers as Unknown)
//   "status:<code>:<text>"     an error carrying status <code> and message <text>
//   "sleep:<ms>:<tag>"         runs until <ms> pass or the call is cancelled, whichever is first;
//                              writes "<marks>/<tag>.started" at once and "<marks>/<tag>" at the end
//                              holding "cancelled" or "finished"
//   "deadline"                 success, UpdateResponse with err = milliseconds left until the call's
//                              deadline (at least 0), or -1 when the call has none
//   "barrier:<name>:<n>"       succeeds once <n> calls wait on <name> at the same time; fails with
//                              DeadlineExceeded if they do not within 10 s
//   "quiet"                    succeeds once every other call worker of the process has finished
//                              its call (result handed to its connection included) and waits for
//                              work; fails with DeadlineExceeded if they have not within 10 s
//   anything else              FailedPrecondition with the request's fields quoted, so a test sees
//                              exactly what reached the implementation
// With Waits::kRefused, "sleep:", "barrier:" and "quiet" fail at once with FailedPrecondition "waits are
// off: <script quoted>", so a fuzz target that runs calls one after another never blocks.
class EchoOSServer : public agent::OSServer {
 public:
  enum class Waits { kAllowed, kRefused };

  // `marks_dir` receives the files of "sleep:" calls; empty disables them.
  explicit EchoOSServer(std::string marks_dir, Waits waits = Waits::kAllowed)
      : marks_dir_(std::move(marks_dir)), waits_(waits) {}

  std::expected<agent::UpdateResponse, base::Error> Update(const rpc::CallContext& context,
                                                           const agent::UpdateRequest& request) override;

 private:
  agent::UpdateResponse Deadline(const rpc::CallContext& context);
  std::expected<agent::UpdateResponse, base::Error> Sleep(const rpc::CallContext& context, std::string_view script);
  std::expected<agent::UpdateResponse, base::Error> Barrier(std::string_view script);
  static std::expected<agent::UpdateResponse, base::Error> Quiet();
  void Mark(const std::string& name, const std::string& content) const;

  const std::string marks_dir_;
  const Waits waits_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, int> arrivals_;  // guarded by mutex_
};

}  // namespace peers
