/*
 * Tests the parser on text alone and the reader on files in a temporary directory. The table tests
 * give ParseMachineConfig one text per case and compare either every field or the exact error
 * text, so rewording an error in the parser fails here. They pass NoDevice as the lookup, which
 * leaves equal paths as the only possible clash. One test makes device nodes and resolves them
 * through bootenv::BlockDeviceNumber.
 */
#include "config/machine_config.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace config {
namespace {

// These tests never open this path; it is only the name the expected errors begin with.
constexpr const char* kFile = "/etc/tessald/tessald.conf";

// A lookup that knows no device: only the spelling of the slots can clash.
std::optional<dev_t> NoDevice(const std::string&) { return std::nullopt; }

TEST(MachineConfig, ReadsEveryKeyWithCommentsAndSpacing) {
  struct Case {
    const char* name;
    std::string text;
    std::string slot_a, slot_b;
    WriteMode write;
    std::string compatible;
  };
  // The defaults of MachineConfig, repeated here: a case that leaves a slot out expects one of
  // these.
  const std::string a = "/dev/sda2", b = "/dev/sda3";
  // In the carriage-return case each '\r' is left at the end of its line and has to be trimmed
  // away, or the slot check would refuse it as a control character. The case without a final
  // newline covers the end of the text closing the last line.
  const Case cases[] = {
      {"empty", "", a, b, WriteMode::kStaged, ""},
      {"comments and blank lines only", "# tessald.conf\n\n   \t\n# slot-a = /dev/vda2\n", a, b, WriteMode::kStaged, ""},
      {"every key, spaced every way",
       "slot-a = /dev/nvme0n1p2\nslot-b=/dev/nvme0n1p3\n  write\t=  direct  \ncompatible =board-7+rev_2.x\n",
       "/dev/nvme0n1p2", "/dev/nvme0n1p3", WriteMode::kDirect, "board-7+rev_2.x"},
      {"comments after values, no final newline",
       "slot-a = /dev/disk/by-partlabel/root-a  # label\nslot-b = /dev/disk/by-partlabel/root-b#label",
       "/dev/disk/by-partlabel/root-a", "/dev/disk/by-partlabel/root-b", WriteMode::kStaged, ""},
      {"one slot, the other its default", "slot-b = /dev/vda3\nwrite = staged\n", a, "/dev/vda3", WriteMode::kStaged, ""},
      {"carriage returns", "slot-a = /dev/vda2\r\nslot-b = /dev/vda3\r\n", "/dev/vda2", "/dev/vda3", WriteMode::kStaged,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseMachineConfig(c.text, kFile, NoDevice);
    // Stops the whole test, since the fields below cannot be read from an error; the EXPECT lines
    // let the remaining fields and cases run.
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->slot_a, c.slot_a);
    EXPECT_EQ(parsed->slot_b, c.slot_b);
    EXPECT_EQ(parsed->write, c.write);
    EXPECT_EQ(parsed->compatible, c.compatible);
  }
}

// Parsing stops at the first fault, so each case yields a single error. Comments and blank lines
// count towards its line number: in the first case the faulty line is the third.
TEST(MachineConfig, RefusesEachFaultOnItsLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string f = std::string(kFile) + ":";
  // The order of the parser's checks decides the wording. "/dev/../etc/passwd" is reported as
  // outside /dev, not as unclean, while "/dev//vda2" stays under /dev and gets a suggested
  // spelling. The key holding the byte 0x1b is expected in escaped form, so the raw control
  // character does not reach whoever prints the error.
  const Case cases[] = {
      {"# slots\n\nslot-a /dev/vda2\n", f + "3: expected \"key = value\", not \"slot-a /dev/vda2\""},
      {"= /dev/vda2\n", f + "1: expected \"key = value\", not \"= /dev/vda2\""},
      {"slot-a = /dev/vda2\nslot_b = /dev/vda3\n", f + "2: unknown key \"slot_b\""},
      {"Slot-A = /dev/vda2\n", f + "1: unknown key \"Slot-A\""},
      {"write = staged\n\x1b[2J = x\n", f + "2: unknown key \"\\x1b[2J\""},
      {"slot-a = /dev/vda2\n# again\nslot-a = /dev/vda2\n", f + "3: key slot-a given twice (first on line 1)"},
      {"write = staged\nwrite = staged\n", f + "2: key write given twice (first on line 1)"},
      {"slot-a = dev/vda2\n", f + "1: bad value for slot-a: \"dev/vda2\" is not an absolute path under /dev"},
      {"slot-b = /mnt/vda3\n", f + "1: bad value for slot-b: \"/mnt/vda3\" is not an absolute path under /dev"},
      {"slot-a =\n", f + "1: bad value for slot-a: \"\" is not an absolute path under /dev"},
      {"slot-a = /dev/\n", f + "1: bad value for slot-a: \"/dev/\" is not an absolute path under /dev"},
      {"slot-a = /dev/../etc/passwd\n", f + "1: bad value for slot-a: \"/dev/../etc/passwd\" is not an absolute path under /dev"},
      {"slot-a = /dev//vda2\n", f + "1: bad value for slot-a: \"/dev//vda2\" is not a clean path: write \"/dev/vda2\""},
      {"slot-a = /dev/disk/./by-partlabel/root-a\n",
       f + "1: bad value for slot-a: \"/dev/disk/./by-partlabel/root-a\" is not a clean path: write "
           "\"/dev/disk/by-partlabel/root-a\""},
      {"slot-a = /dev/vda2/\n", f + "1: bad value for slot-a: \"/dev/vda2/\" is not a clean path: write \"/dev/vda2\""},
      {"slot-a = /dev/my disk\n",
       f + "1: bad value for slot-a: \"/dev/my disk\" is not a device path: it holds a blank or a control character"},
      {"write = fast\n", f + "1: bad value for write: \"fast\" is neither \"staged\" nor \"direct\""},
      {"write = Direct\n", f + "1: bad value for write: \"Direct\" is neither \"staged\" nor \"direct\""},
      {"compatible =\n", f + "1: bad value for compatible: \"\" is not a name of letters, digits and . _ - +"},
      {"compatible = board/7\n", f + "1: bad value for compatible: \"board/7\" is not a name of letters, digits and . _ - +"},
      {"compatible = b\xc3\xa4r\n",
       f + "1: bad value for compatible: \"b\xc3\xa4r\" is not a name of letters, digits and . _ - +"},
      // Two slots on one device, reported on the later key; a lone slot clashes with the other's default.
      {"slot-b = /dev/vda2\n\nslot-a = /dev/vda2\n", f + "3: slot-a and slot-b name the same device /dev/vda2"},
      {"slot-b = /dev/sda2\n", f + "1: slot-a and slot-b name the same device /dev/sda2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseMachineConfig(c.text, kFile, NoDevice);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

// Two spellings of one device (a node and a label's link to it) are the same slot twice; the real
// lookup follows the link in a directory standing in for /dev.
TEST(MachineConfig, RefusesTwoSlotsThatResolveToOneBlockDevice) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dev/disk/by-partlabel");
  // Making a block node takes privilege, so without it the test fails at this line. No device need
  // exist behind the numbers: what matters is that the two nodes differ, 254:2 against 254:3.
  ASSERT_EQ(::mknod((dir / "dev/vda2").c_str(), S_IFBLK | 0600, makedev(254, 2)), 0);
  ASSERT_EQ(::mknod((dir / "dev/vda3").c_str(), S_IFBLK | 0600, makedev(254, 3)), 0);
  // The target is relative, so from dev/disk/by-partlabel it leads to dev/vda2 inside the
  // temporary directory and not to the host's own /dev.
  std::filesystem::create_symlink("../../vda2", dir / "dev/disk/by-partlabel/root-a");
  // Dropping the leading slash lets the path be joined below the directory: "/dev/vda2" becomes
  // "dev/vda2" there.
  const DeviceNumberLookup in_dir = [&dir](const std::string& path) {
    return bootenv::BlockDeviceNumber(dir / path.substr(1));
  };
  const auto same = ParseMachineConfig("slot-a = /dev/disk/by-partlabel/root-a\nslot-b = /dev/vda2\n", kFile, in_dir);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text, std::string(kFile) + ":2: slot-a and slot-b name the same device: "
                                                    "/dev/disk/by-partlabel/root-a and /dev/vda2 are one block device");
  // A label that does not resolve yet is no clash: the update refuses it when it is needed.
  for (const char* text : {"slot-a = /dev/disk/by-partlabel/root-a\nslot-b = /dev/vda3\n",
                           "slot-a = /dev/disk/by-partlabel/not-yet\nslot-b = /dev/vda2\n"}) {
    // In the first text both slots have a number and the numbers differ; in the second one slot
    // has none, so there is nothing to compare.
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseMachineConfig(text, kFile, in_dir));
  }
}

TEST(MachineConfig, ReadsTheFileOrItsDefaults) {
  TempDir dir;
  // Has to run before WriteFile below creates a file at this same path.
  const auto missing = ReadMachineConfig(dir / "tessald.conf");
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->slot_a, "/dev/sda2");
  EXPECT_EQ(missing->slot_b, "/dev/sda3");
  EXPECT_EQ(missing->write, WriteMode::kStaged);
  EXPECT_EQ(missing->compatible, "");

  // A directory can be opened read-only, so this reaches the failure of ReadAll and not that of
  // open.
  const auto unreadable = ReadMachineConfig(dir.path().string());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, dir.path().string() + ": is a directory");

  // Two valid lines come first, to show that one bad line refuses the whole file and that its
  // number counts from the file's start.
  WriteFile(dir / "tessald.conf", "slot-a = /dev/vda2\nslot-b = /dev/vda3\nwrong = 1\n");
  const auto wrong = ReadMachineConfig(dir / "tessald.conf");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, (dir / "tessald.conf") + ":3: unknown key \"wrong\"");
}

}  // namespace
}  // namespace config
