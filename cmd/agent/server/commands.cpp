#include "agent/server/commands.h"

#include "base/text.h"

namespace agent {
std::expected<void, base::Error> runCommand(Host& host, const std::string& name, const std::vector<std::string>& args) {
  process::Outcome outcome = host.Run(name, args);
  if (!outcome.failure) return {};
  return base::Fail("fail to run command:" + name + " " + base::FormatList(args) + " out:" + outcome.output +
                    " err:" + outcome.failure->text);
}

std::expected<std::string, base::Error> MountPoint(Host& host, const std::string& partition) {
  process::Outcome outcome = host.Run("lsblk", {"-no", "MOUNTPOINT", partition});
  if (outcome.failure) {
    return base::Fail("fail to lsblk " + partition + " out:" + outcome.output + " err:" + outcome.failure->text);
  }
  return std::string(base::Trim(outcome.output));
}

}  // namespace agent
