/*
 * Runs host programs through Host and turns each process::Outcome into a std::expected. Both
 * runCommand overloads end in CommandResult, so a plain run and an observed one fail with the same
 * text, and the output of a successful run is dropped there. MountPoint builds its own result,
 * since its caller needs what lsblk printed.
 */
#include "agent/server/commands.h"

#include "base/text.h"

namespace agent {
namespace {

std::expected<void, base::Error> CommandResult(const std::string& name, const std::vector<std::string>& args,
                                               const process::Outcome& outcome) {
  if (!outcome.failure) return {};
  return base::Fail("fail to run command:" + name + " " + base::FormatList(args) + " out:" + outcome.output +
                    " err:" + outcome.failure->text);
}

}  // namespace

std::expected<void, base::Error> runCommand(Host& host, const std::string& name, const std::vector<std::string>& args) {
  return CommandResult(name, args, host.Run(name, args));
}

std::expected<void, base::Error> runCommand(Host& host, const std::string& name, const std::vector<std::string>& args,
                                            const std::function<void(pid_t)>& tick, process::Stopper* stop) {
  return CommandResult(name, args, host.RunObserved(name, args, tick, stop));
}

std::expected<std::string, base::Error> MountPoint(Host& host, const std::string& partition) {
  // -n leaves out the heading and -o picks the single column, so the output holds nothing but
  // mount points.
  process::Outcome outcome = host.Run("lsblk", {"-no", "MOUNTPOINT", partition});
  if (outcome.failure) {
    return base::Fail("fail to lsblk " + partition + " out:" + outcome.output + " err:" + outcome.failure->text);
  }
  return std::string(base::Trim(outcome.output));
}

}  // namespace agent
