#include "tessalctl/trial_deadline.h"

#include <time.h>

#include <cstdio>
#include <string_view>

#include "base/text.h"
#include "bootenv/env_block.h"
#include "bootenv/env_file.h"
#include "bootenv/slots.h"
#include "bootenv/trial.h"
#include "process/run.h"
#include "tessalctl/report.h"
#include "tessalctl/slot_text.h"

namespace tessalctl {
namespace {

// What the deadline does: restart or not, and the line that says why.
struct Verdict {
  bool restart = false;
  std::string line;
};

// The time since boot by the clock that counts suspended time too, as a person at the machine
// would count it.
std::chrono::seconds TimeSinceBoot() {
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::chrono::seconds(0);
  return std::chrono::seconds(now.tv_sec);
}

// "15 minutes", "1 minute", "less than a minute".
std::string MinutesText(std::chrono::seconds duration) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
  if (minutes < 1) return "less than a minute";
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// The deadline's verdict for a machine running `running` whose block is `env`. Only a trial of
// the running entry restarts: a trial of the other entry means this boot is not that trial (the
// last good entry was picked in GRUB's menu, or an update has just armed it and restarts itself).
Verdict Judge(const std::string& running, const bootenv::EnvBlock& env, std::chrono::seconds since_boot) {
  const std::string trial = env.Get(bootenv::kTrial), good = env.Get(bootenv::kGood);
  if (trial.empty()) {
    if (good == running) return {false, "slot " + running + " is the last good slot and no trial is pending: nothing to restart"};
    return {false, "slot " + running + " is running and no trial is pending: nothing to restart"};
  }
  if (trial != running) {
    return {false, "slot " + running + " is running while " + SlotText(trial) +
                       " is on trial, so this boot is not the trial: nothing to restart"};
  }
  // GRUB's fragment counts a try before it boots: what is left now is what the next boots get.
  // A failed trial always goes back to the other slot.
  const std::string tries = env.Get(bootenv::kTries);
  const bool tries_left = tries == "1" || tries == "2" || tries == bootenv::kFullTries;
  return {true, "slot " + running + " was not blessed within " + MinutesText(since_boot) +
                    " of boot: restarting, so that GRUB " +
                    (tries_left ? "tries it again or goes back to slot " : "goes back to slot ") +
                    bootenv::OtherEntry(running)};
}

}  // namespace

int RunTrialDeadline(const std::vector<std::string>& args, const bootenv::MachinePaths& machine,
                     std::optional<std::chrono::seconds> since_boot) {
  if (args.size() != 1) {
    std::fputs("tessalctl: trial-deadline takes no arguments\nUsage: tessalctl trial-deadline\n", stderr);
    return kExitUsage;
  }
  // Without both parts the state is a guess, and a restart on a guess could loop a good machine.
  const auto running = bootenv::ReadRunningSlot(machine);
  if (!running) {
    std::fprintf(stderr, "tessalctl: trial-deadline: cannot tell the running slot, so not restarting: %s\n",
                 base::PrintableText(running.error().text).c_str());
    return 1;
  }
  const auto env = bootenv::ReadEnvFile(machine.grubenv);
  if (!env) {
    std::fprintf(stderr, "tessalctl: trial-deadline: cannot read the trial state, so not restarting: %s\n",
                 base::PrintableText(env.error().text).c_str());
    return 1;
  }
  const Verdict verdict = Judge(running->entry, *env, since_boot.value_or(TimeSinceBoot()));
  std::printf("%s\n", verdict.line.c_str());
  if (!verdict.restart) return 0;
  // The line reaches the journal before the restart begins.
  std::fflush(stdout);
  const process::Outcome outcome = process::Run("systemctl", {"reboot"});
  if (!outcome.failure) return 0;
  std::string why = outcome.failure->text;
  if (const std::string_view output = base::Trim(outcome.output); !output.empty()) why += ": " + std::string(output);
  std::fprintf(stderr, "tessalctl: trial-deadline: systemctl reboot: %s\n", base::PrintableText(why).c_str());
  return outcome.exit_status.value_or(1);
}

}  // namespace tessalctl
