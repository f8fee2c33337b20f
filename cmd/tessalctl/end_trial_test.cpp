/*
 * Runs RunEndTrial against a made-up machine in a temporary directory: a mountinfo file that says
 * which device is mounted at /, and a GRUB environment block. Each case then checks four results
 * together: the exit status, the variables left in the block, standard output and standard error.
 * The refusals expect the block's variables unchanged.
 */
#include "tessalctl/end_trial.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bootenv/env_file.h"
#include "support/fd_redirect.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tessalctl {
namespace {

// The block's NAME=VALUE words, empty values left out.
std::string Words(const std::string& grubenv) {
  const auto block = bootenv::ReadEnvFile(grubenv);
  // An unreadable block becomes text in angle brackets, so the comparison fails and shows the
  // reason.
  if (!block) return "<" + block.error().text + ">";
  std::string words;
  for (const auto& [name, value] : block->variables()) {
    if (!value.empty()) words += (words.empty() ? "" : " ") + name + "=" + value;
  }
  return words;
}

// Slot A is /dev/sda2 and slot B is /dev/sda3, the defaults of MachinePaths, so the device of a
// case decides which slot is running.
TEST(EndTrial, EndsATrialOfTheOtherSlotAndRefusesTheRunningOnesOwn) {
  struct Case {
    const char* name;
    const char* device;  // mounted at /
    const char* env;
    int status;
    const char* env_after;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"the last good slot picked from the menu during a trial of B", "/dev/sda2",
       "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n", 0, "saved_entry=A tessald_good=A",
       "the trial of slot B ended; slot A is the boot default and the last good slot\n", ""},
      {"the running slot's own trial", "/dev/sda3", "saved_entry=B\ntessald_trial=B\ntessald_tries=2\ntessald_good=A\n",
       1, "saved_entry=B tessald_trial=B tessald_tries=2 tessald_good=A", "",
       "tessalctl: end-trial: slot B is the running slot's own trial: bless it with \"tessalctl bless\", or restart "
       "to let GRUB count its tries\n"},
      // Quoted as trial-deadline quotes it: the block may hold anything.
      {"a trial of an entry that is no slot's", "/dev/sda2",
       "saved_entry=Debian 12\x1b[2J\ntessald_trial=Debian 12\x1b[2J\ntessald_tries=2\ntessald_good=A\n", 0,
       "saved_entry=A tessald_good=A",
       "the trial of entry \"Debian 12\\x1b[2J\" ended; slot A is the boot default and the last good slot\n", ""},
      {"no trial", "/dev/sda2", "saved_entry=A\ntessald_good=A\n", 0, "saved_entry=A tessald_good=A",
       "no trial is pending; slot A is running\n", ""},
      {"root on neither slot", "/dev/vda1", "saved_entry=B\ntessald_trial=B\ntessald_tries=2\n", 1,
       "saved_entry=B tessald_trial=B tessald_tries=2", "",
       "tessalctl: end-trial: cannot tell the running slot: / is on /dev/vda1, not on slot A (/dev/sda2) or slot B "
       "(/dev/sda3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string device = c.device;
    // The major:minor pair that mountinfo gives for the device: 8:2 and 8:3 for the two slots,
    // 254:1 for the disk that is neither.
    const std::string number = device == "/dev/sda2" ? "8:2" : device == "/dev/sda3" ? "8:3" : "254:1";
    bootenv::MachinePaths machine;
    machine.mountinfo = WriteFile(dir / "mountinfo", "22 1 " + number + " / / ro - ext4 " + device + " ro\n");
    std::string bytes = std::string(bootenv::kHeader) + c.env;
    // GRUB's block has a fixed size, and the room after the last variable is filled with "#".
    bytes.resize(bootenv::kDefaultSize, '#');
    machine.grubenv = WriteFile(dir / "grubenv", bytes);
    int status;
    {
      base::UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      base::UniqueFd err(::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      // Empties the stdio buffers first, or text from before the call would end up in the captured
      // files.
      std::fflush(nullptr);
      ScopedRedirect to_out(out.get(), 1);
      ScopedRedirect to_err(err.get(), 2);
      status = RunEndTrial({"end-trial"}, machine);
      // Has to run before the block closes: the redirects end there, and output still buffered
      // would miss the files.
      std::fflush(nullptr);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Words(machine.grubenv), c.env_after);
    EXPECT_EQ(ReadFile(dir / "out"), c.out);
    EXPECT_EQ(ReadFile(dir / "err"), c.err);
  }
}

}  // namespace
}  // namespace tessalctl
