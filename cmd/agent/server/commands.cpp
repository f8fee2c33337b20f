#include "agent/server/commands.h"

#include "base/text.h"

namespace agent {
namespace {

std::string TrimSpace(const std::string& text) {
  constexpr char kSpace[] = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::expected<void, base::Error> runCommand(Host& host, const std::string& name, const std::vector<std::string>& args) {
  process::Outcome outcome = host.Run(name, args);
  if (!outcome.failure) return {};
  return base::Fail("fail to run command:" + name + " " + base::FormatList(args) + " out:" + outcome.output +
                    " err:" + *outcome.failure);
}

std::expected<std::string, base::Error> MountPoint(Host& host, const std::string& partition) {
  process::Outcome outcome = host.Run("lsblk", {"-no", "MOUNTPOINT", partition});
  if (outcome.failure) {
    return base::Fail("fail to lsblk " + partition + " out:" + outcome.output + " err:" + *outcome.failure);
  }
  return TrimSpace(outcome.output);
}

}  // namespace agent
