// tessalctl: asks the tessald daemon, over its control socket, to update this machine or to cancel
// the update; shows and blesses the machine's boot state, and shows or follows the daemon's live
// state.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/machine_paths.h"
#include "tessalctl/bless.h"
#include "tessalctl/cancel.h"
#include "tessalctl/check_serving.h"
#include "tessalctl/end_trial.h"
#include "tessalctl/options.h"
#include "tessalctl/report.h"
#include "tessalctl/status.h"
#include "tessalctl/trial_deadline.h"
#include "tessalctl/update.h"
#include "tessalctl/watch.h"

namespace {

// The commands that read this machine's boot state, finding its slots where the daemon does.
constexpr std::string_view kMachineCommands[] = {"status", "bless", "end-trial", "trial-deadline", "check-serving"};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  // The slots are those /etc/tessald/tessald.conf names. A file the daemon would refuse to start
  // with is named here too; check-serving then fails at once, as the daemon cannot serve.
  bootenv::MachinePaths machine;
  if (std::ranges::find(kMachineCommands, command) != std::end(kMachineCommands)) {
    auto configured = config::ReadMachinePaths();
    if (!configured) {
      std::fprintf(stderr, "tessalctl: %s: %s\n", command.c_str(),
                   base::PrintableText(configured.error().text).c_str());
      return 1;
    }
    machine = std::move(*configured);
  }
  // bless reads and writes this machine's boot state and never reaches the daemon; status reads
  // it and asks the daemon for its state.
  if (command == "status") return tessalctl::RunStatus(args, machine);
  if (command == "bless") return tessalctl::RunBless(args, machine);
  if (command == "end-trial") return tessalctl::RunEndTrial(args, machine);
  if (command == "watch") return tessalctl::RunWatch(args);
  if (command == "cancel") return tessalctl::RunCancel(args);
  if (command == "check-serving") return tessalctl::RunCheckServing(args);
  if (command == "trial-deadline") return tessalctl::RunTrialDeadline(args, machine);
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

  const bool show_progress = options->progress == tessalctl::Progress::kOn ||
                             (options->progress == tessalctl::Progress::kAuto && ::isatty(2) == 1);
  const tessalctl::Report report = tessalctl::RunUpdate(*options, show_progress);
  std::fprintf(stderr, "%s\n", report.line.c_str());
  return report.exit_code;
}
