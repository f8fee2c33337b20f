/*
 * Takes the running slot and the GRUB environment block, lets bootenv::Bless work out the new
 * block and the lines to report, and writes the block before printing, so a failed write reports
 * no blessing.
 */
#include "tessalctl/bless.h"

#include <cstdio>

#include "base/text.h"
#include "bootenv/env_file.h"
#include "bootenv/trial.h"

namespace tessalctl {

int RunBless(const std::vector<std::string>& args, const bootenv::MachinePaths& machine) {
  // args[0] is the command word itself, so a size of 1 means no arguments.
  if (args.size() != 1) {
    std::fputs("tessalctl: bless takes no arguments\nUsage: tessalctl bless\n", stderr);
    return 2;
  }
  const auto running = bootenv::ReadRunningSlot(machine);
  if (!running) {
    std::fprintf(stderr, "tessalctl: bless: cannot tell the running slot: %s\n",
                 base::PrintableText(running.error().text).c_str());
    return 1;
  }
  auto file = bootenv::EnvFile::Open(machine.grubenv, bootenv::EnvFile::Missing::kFail);
  if (!file) {
    std::fprintf(stderr, "tessalctl: bless: %s\n", base::PrintableText(file.error().text).c_str());
    return 1;
  }
  const bootenv::Blessing blessing =
      bootenv::Bless(file->block(), running->entry, bootenv::WrittenBeforeThisBoot(machine.grubenv));
  // An unchanged block is not written, so a boot with nothing to bless leaves the file alone.
  if (blessing.block != file->block()) {
    if (auto written = file->Write(blessing.block); !written) {
      std::fprintf(stderr, "tessalctl: bless: %s\n", base::PrintableText(written.error().text).c_str());
      return 1;
    }
  }
  // The lines quote entry names from the block, which may hold anything: escaped, one line each.
  for (const std::string& line : blessing.lines) std::printf("%s\n", base::PrintableText(line).c_str());
  return 0;
}

}  // namespace tessalctl
