// tessalctl: asks the tessald daemon, over its control socket, to update this machine or to cancel
// the update; shows and blesses the machine's boot state, and shows or follows the daemon's live
// state.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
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

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // bless reads and writes this machine's boot state and never reaches the daemon; status reads
  // it and asks the daemon for its state.
  if (!args.empty() && args[0] == "status") return tessalctl::RunStatus(args);
  if (!args.empty() && args[0] == "bless") return tessalctl::RunBless(args);
  if (!args.empty() && args[0] == "end-trial") return tessalctl::RunEndTrial(args);
  if (!args.empty() && args[0] == "watch") return tessalctl::RunWatch(args);
  if (!args.empty() && args[0] == "cancel") return tessalctl::RunCancel(args);
  if (!args.empty() && args[0] == "check-serving") return tessalctl::RunCheckServing(args);
  if (!args.empty() && args[0] == "trial-deadline") return tessalctl::RunTrialDeadline(args);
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
