/*
 * Runs ReadMachineSlots on a mount table and an environment block written to a fresh temporary
 * directory for each case, so that no case sees the machine's own files or those of the case
 * before.
 */
#include "agent/server/machine_slots.h"

#include <gtest/gtest.h>

#include "bootenv/env_block.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

TEST(MachineSlotsTest, ReadsTheRunningSlotAndTheBootDefaultEachOnItsOwn) {
  struct Case {
    const char* name;
    const char* mountinfo;           // nullptr: no mount table
    const char* saved_entry;         // nullptr: no environment block; "": a block without one
    MachineSlots expected;
  };
  // The first row mounts /dev/sda3 on / and saves A, so the two answers differ and a swap of the
  // fields would fail.
  const Case cases[] = {
      {"on B, booting A", "30 1 8:3 / / rw - ext4 /dev/sda3 rw\n", "A", {"B", "A"}},
      {"on A, nothing saved", "22 1 8:2 / / ro - ext4 /dev/sda2 ro\n", "", {"A", ""}},
      {"root on neither slot", "22 1 0:5 / / rw - tmpfs root rw\n", "B", {"", "B"}},
      {"nothing readable", nullptr, nullptr, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bootenv::MachinePaths machine{.grubenv = dir / "grubenv", .mountinfo = dir / "mountinfo"};
    if (c.mountinfo != nullptr) WriteFile(machine.mountinfo, c.mountinfo);
    // A null writes no file, while "" writes a block that lacks the variable: an absent file and
    // an absent entry are tested apart.
    if (c.saved_entry != nullptr) {
      bootenv::EnvBlock block;
      if (*c.saved_entry != '\0') block.Set("saved_entry", c.saved_entry);
      WriteFile(machine.grubenv, *bootenv::FormatEnvBlock(block));
    }
    const MachineSlots slots = ReadMachineSlots(machine);
    EXPECT_EQ(slots.running, c.expected.running);
    EXPECT_EQ(slots.boot_default, c.expected.boot_default);
  }
}

}  // namespace
}  // namespace agent
