/*
 * Prints the daemon's states as they arrive and turns the way the stream ended into an exit code.
 * RunWatch parses the arguments, opens the interrupt pipe, then blocks in FollowState, whose
 * callback prints each state; the code after that call sorts the endings.
 */
#include "tessalctl/watch.h"

#include <time.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "tessalctl/interrupt.h"
#include "tessalctl/options.h"
#include "tessalctl/report.h"
#include "tessalctl/state_stream.h"
#include "tessalctl/state_text.h"

namespace tessalctl {
namespace {

std::string LocalTimeOfDay() {
  const time_t now = ::time(nullptr);
  tm local{};
  char text[16] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

int RunWatch(const std::vector<std::string>& args) {
  const auto options = ParseWatchOptions(args);
  if (!options) {
    std::fprintf(stderr, "tessalctl: %s\nUsage: tessalctl watch [--socket PATH]\n",
                 base::PrintableText(options.error().text).c_str());
    return kExitUsage;
  }
  const InterruptPipe interrupt;
  if (interrupt.fd() < 0) {
    std::fprintf(stderr, "tessalctl: pipe: %s\n", base::ErrnoText(errno).c_str());
    return kExitBrokenCall;
  }

  const WatchResult result = FollowState(
      options->socket_path,
      [](const agent::State& state) {
        std::printf("%s  %s\n", LocalTimeOfDay().c_str(), StateSummary(state).c_str());
        // Standard output is block-buffered when it is a pipe or file, so without the flush a
        // reader there would see states late.
        std::fflush(stdout);
      },
      interrupt.fd(), rpc::kNoDeadline);
  // The interrupt is the normal way out, so it counts as success and prints nothing.
  if (!result && result.error().kind == rpc::CallError::Kind::kStopped) return 0;
  if (!result && result.error().kind == rpc::CallError::Kind::kConnect) {
    // The same line an update gets for an unreachable socket.
    Options update;
    update.socket_path = options->socket_path;
    const Report report = ReportUpdate(update, std::unexpected(result.error()));
    std::fprintf(stderr, "%s\n", report.line.c_str());
    return report.exit_code;
  }
  std::fprintf(stderr, "tessalctl: %s\n", base::PrintableText(WatchEndText(result)).c_str());
  // A stream that ended without an error lands here too: ending uninterrupted is a failure.
  return LacksStateStream(result) ? kExitUpdateFailed : kExitBrokenCall;
}

}  // namespace tessalctl
