// tessalctl: asks the tessald daemon, over its control socket, to update this machine; shows and
// blesses the machine's boot state.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/api/agent.pb.h"
#include "base/text.h"
#include "rpc/client_connection.h"
#include "tessalctl/bless.h"
#include "tessalctl/options.h"
#include "tessalctl/report.h"
#include "tessalctl/status.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The boot commands read and write this machine's boot state; they never reach the daemon.
  if (!args.empty() && args[0] == "status") return tessalctl::RunStatus(args);
  if (!args.empty() && args[0] == "bless") return tessalctl::RunBless(args);
  const auto options = tessalctl::ParseOptions(args);
  // A usage error may quote an argument, which goes to the terminal escaped like every other line.
  if (!options) {
    std::fprintf(stderr, "tessalctl: %s\n%s", base::PrintableText(options.error().text).c_str(),
                 tessalctl::UsageText().c_str());
    return tessalctl::kExitUsage;
  }
  if (options->help) {
    std::fputs(tessalctl::UsageText().c_str(), stdout);
    return 0;
  }
  // Caught here, before protobuf would log its own complaint and send the bytes all the same.
  if (const auto sendable = tessalctl::CheckSendable(*options); !sendable) {
    std::fprintf(stderr, "tessalctl: %s\n", base::PrintableText(sendable.error().text).c_str());
    return tessalctl::kExitUsage;
  }

  agent::UpdateRequest update;
  update.set_version(options->version);
  update.set_image_url(options->image_url);
  rpc::UnaryRequest request{.path = "/agent.OS/Update", .message = update.SerializeAsString(), .metadata = {}};
  const rpc::Deadline deadline = options->timeout_seconds == 0
                                     ? rpc::kNoDeadline
                                     : std::chrono::steady_clock::now() + std::chrono::seconds(options->timeout_seconds);

  const auto result = rpc::CallUnixSocket(options->socket_path, std::move(request), deadline);
  const tessalctl::Report report = tessalctl::ReportUpdate(*options, result);
  std::fprintf(stderr, "%s\n", report.line.c_str());
  return report.exit_code;
}
