// grub2-set-default ENTRY: makes ENTRY GRUB's saved default entry. Leaving the running slot's
// entry for the other one also puts ENTRY on trial (packaging/grub/fallback.cfg's tries) with the
// running entry as the last good one, all in one in-place write of /boot/grub/grubenv, laid out so
// that a power cut leaves the old boot state or the new one, under the lock every writer of the
// block takes. While the running entry is itself on trial, only a switch back to the last good
// entry is allowed; with the running entry unknown (the slots being those /etc/tessald/tessald.conf
// names) nothing changes: the default never moves without a trial. Debian ships no
// grub2-set-default, and its grub-set-default reports success even when nothing was saved;
// tessald's service puts this program's directory first on its PATH, so the daemon's command
// reaches it.
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "bootenv/env_file.h"
#include "bootenv/slots.h"
#include "bootenv/trial.h"
#include "config/machine_paths.h"

namespace {

// Saves the new boot state; the error says why ENTRY is not the saved entry afterwards.
std::expected<void, base::Error> SetDefault(const std::string& entry) {
  if (entry.find_first_of("\n\\") != std::string::npos) return base::Fail("an entry name holds a newline or a backslash");
  // The slots are the ones the daemon's configuration names, so that both find the same running slot.
  const auto machine = config::ReadMachinePaths();
  if (!machine) return std::unexpected(machine.error());
  // A new default without a trial would never be proven nor rolled back: with the running slot
  // unknown there is no good slot to come back to, so the default stays as it is.
  const auto running = bootenv::ReadRunningSlot(*machine);
  if (!running) return base::Fail("cannot tell the running slot, so no trial can be armed: " + running.error().text);
  auto file = bootenv::EnvFile::Open(machine->grubenv, bootenv::EnvFile::Missing::kCreate);
  if (!file) return std::unexpected(file.error());
  const auto next = bootenv::SetDefault(file->block(), entry, running->entry);
  if (!next) return std::unexpected(next.error());
  if (auto written = file->Write(*next); !written) return written;
  const auto saved = bootenv::ReadEnvFile(machine->grubenv);
  if (!saved) return std::unexpected(saved.error());
  if (saved->Get(bootenv::kSavedEntry) != entry) return base::Fail("read back: saved_entry=" + saved->Get(bootenv::kSavedEntry));
  return {};
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The trial-arming tests give this program a /proc of their own, with only the mount table it
// reads; there LeakSanitizer's exit check finds no threads to stop and fails the program, so
// under AddressSanitizer leak checks are left to the tests of the boot environment code.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
#endif

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("usage: grub2-set-default ENTRY\n", stderr);
    return 2;
  }
  const std::string entry = argv[1];
  if (auto saved = SetDefault(entry); !saved) {
    std::fprintf(stderr, "grub2-set-default: %s does not hold saved_entry=%s (%s)\n", bootenv::kGrubEnvPath,
                 base::PrintableText(entry).c_str(), base::PrintableText(saved.error().text).c_str());
    return 1;
  }
  return 0;
}
