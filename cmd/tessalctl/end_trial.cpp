/*
 * Ends a pending trial in favour of the running slot, in the order the steps depend on each other:
 * find the running slot, open the environment block, see whether a trial is pending, compute the
 * new block, write it. The write comes last, so a failure before it leaves the block as it was.
 */
#include "tessalctl/end_trial.h"

#include <cstdio>

#include "base/text.h"
#include "bootenv/env_file.h"
#include "bootenv/trial.h"
#include "tessalctl/slot_text.h"

namespace tessalctl {
namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "tessalctl: end-trial: %s\n", base::PrintableText(why).c_str());
  return 1;
}

}  // namespace

int RunEndTrial(const std::vector<std::string>& args, const bootenv::MachinePaths& machine) {
  if (args.size() != 1) {
    std::fputs("tessalctl: end-trial takes no arguments\nUsage: tessalctl end-trial\n", stderr);
    return 2;
  }
  const auto running = bootenv::ReadRunningSlot(machine);
  if (!running) return Fail("cannot tell the running slot: " + running.error().text);
  auto file = bootenv::EnvFile::Open(machine.grubenv, bootenv::EnvFile::Missing::kFail);
  if (!file) return Fail(file.error().text);
  // An empty name means no trial: that is success, and nothing is written.
  const std::string trial = file->block().Get(bootenv::kTrial);
  if (trial.empty()) {
    std::printf("no trial is pending; slot %s is running\n", running->entry.c_str());
    return 0;
  }
  // Refuses when the trial is the running slot's own, which blessing ends instead.
  const auto ended = bootenv::EndTrial(file->block(), running->entry);
  if (!ended) return Fail(ended.error().text);
  if (auto written = file->Write(*ended); !written) return Fail(written.error().text);
  // Named as trial-deadline names it: an entry that is no slot's quoted, escaped.
  std::printf("the trial of %s ended; slot %s is the boot default and the last good slot\n", SlotText(trial).c_str(),
              running->entry.c_str());
  return 0;
}

}  // namespace tessalctl
