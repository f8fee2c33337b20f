/*
 * Tests the status command against made-up machines. A Machine lays out device nodes, a mount
 * table, an environment block and a fragment file in a temp dir, and its paths lead ReadBootStatus
 * there instead of to the host. The tests compare the text and the JSON with expected strings
 * built from the same paths. Exit codes are checked through RunStatus, and the daemon's part
 * through a ServedDaemon, with standard output redirected into a file by PrintedStatus.
 */
#include "tessalctl/status.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bootenv/env_block.h"
#include "base/text.h"
#include "support/files.h"
#include "support/state_daemon.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"
#include "tessalctl/state_stream.h"
#include "tessalctl/state_text.h"

namespace tessalctl {
namespace {

// The third field is the root's device number. 8:3 is what Machine gives slot B's node, so this
// table means running on B.
constexpr const char* kOnB = "22 1 8:3 / / ro,relatime shared:1 - ext4 /dev/sda3 ro\n";
// 254:1 matches neither slot's node, so the running slot cannot be told.
constexpr const char* kOnOther = "22 1 254:1 / / rw - ext4 /dev/vda1 rw\n";
// The record lines of a machine whose slots have none.
const std::string kNoRecords = "record A:      none\nrecord B:      none\n";

// Must stay identical to the text ReadBootStatus adds when the running slot is an error. It
// contains nothing that the text or the JSON would escape, so the same string serves for both.
const std::string kUnknownWarning =
    "the running slot cannot be told, so every update is refused: the boot default cannot move without a trial of "
    "the new slot";

// A machine in a temp dir: slots A and B as device nodes 8:2 and 8:3 (only ever examined), a mount
// table and, unless `env` is null, an environment block holding the NAME=VALUE lines of `env`.
class Machine {
 public:
  // Creating block nodes with mknod needs the CAP_MKNOD privilege on Linux. The mount table is
  // matched against the nodes' numbers, so 8:3 for slot B has to agree with kOnB.
  Machine(const char* mountinfo, const char* env) {
    paths_.slot_a = dir_ / "sda2";
    paths_.slot_b = dir_ / "sda3";
    ::mknod(paths_.slot_a.c_str(), S_IFBLK | 0600, makedev(8, 2));
    ::mknod(paths_.slot_b.c_str(), S_IFBLK | 0600, makedev(8, 3));
    paths_.mountinfo = WriteFile(dir_ / "mountinfo", mountinfo);
    paths_.grubenv = dir_ / "grubenv";
    // This path and the next are set but not created, so a plain Machine has no trusted key and no
    // slot records; tests that want them add them.
    paths_.trusted_keys = dir_ / "trusted-keys";
    paths_.records_dir = dir_ / "records";
    // Set up for trial boots: the fragment beside the block.
    ::mkdir((dir_ / "tessald").c_str(), 0755);
    WriteFile(dir_ / "tessald/fallback.cfg", "# the fragment\n");
    // A null env leaves no block file at all. An empty string is different: it gives a valid block
    // without entries.
    if (env != nullptr) {
      std::string bytes = std::string(bootenv::kHeader) + env;
      // Pads with # up to the block size, after the header and the lines. An env longer than the
      // rest of the block would be cut off by the same call.
      bytes.resize(bootenv::kDefaultSize, '#');
      WriteFile(paths_.grubenv, bytes);
    }
  }
  const bootenv::MachinePaths& paths() const { return paths_; }
  // The first lines of the status text: the running slot, then each slot's device.
  std::string Head(const std::string& running) const {
    return "running slot:  " + running + "\nslot A:        " + paths_.slot_a + ", resolves to " + paths_.slot_a +
           "\nslot B:        " + paths_.slot_b + ", resolves to " + paths_.slot_b + "\n";
  }
  std::string HeadOnB() const { return Head("B (" + paths_.slot_b + ")"); }
  // The JSON status: {"running":RUNNING, then REST with the slots before its "records".
  std::string Json(const std::string& running, const std::string& rest) const {
    // The slots hold temp dir paths that a constant table cannot know, so the cases leave them out
    // and this function puts them in.
    const std::string slots = R"("slots":{"A":{"device":")" + paths_.slot_a + R"(","resolves_to":")" + paths_.slot_a +
                              R"("},"B":{"device":")" + paths_.slot_b + R"(","resolves_to":")" + paths_.slot_b + R"("}},)";
    std::string json = R"({"running":)" + running + "," + rest;
    // The slots stand before the records, or before the errors where a test leaves the records out.
    size_t at = json.rfind(R"("records":)");
    if (at == std::string::npos) at = json.rfind(R"("errors":)");
    return at == std::string::npos ? json : json.insert(at, slots);
  }
  // The device is slot B's configured path, as the status reports the slot by that name and not by
  // the mount table's /dev/sda3.
  std::string JsonOnB(const std::string& rest) const {
    return Json(R"({"entry":"B","device":")" + paths_.slot_b + R"("})", rest);
  }
  // Where no daemon listens.
  std::string no_daemon() const { return dir_ / "no-daemon.sock"; }

 private:
  TempDir dir_;
  bootenv::MachinePaths paths_;
};

// Runs on slot B throughout with a readable block and varies the entries in it. Text and JSON sit
// side by side in each case, so the two outputs are held to the same facts.
TEST(Status, ShowsEveryStateOfTheBootEnvironment) {
  struct Case {
    const char* name;
    const char* env;
    const char* text;  // after the running-slot line
    const char* json;  // after {"running":{...},
  };
  // A tries value of 9 is outside the known counts and must read like 0 in both outputs. A name
  // with quotes stays plain in the text and gains backslashes in the JSON.
  const Case cases[] = {
      {"no state at all", "",
       "boot default:  none saved (GRUB's menu default)\nlast good:     none recorded\ntrial:         none\n"
       "rolled back:   no\nsignatures:    not required (no trusted key)\n",
       R"("default":null,"last_good":null,"trial":null,"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
      {"a saved entry, no trial", "saved_entry=B\n",
       "boot default:  B\nlast good:     none recorded\ntrial:         none\nrolled back:   no\nsignatures:    not required (no trusted key)\n",
       R"("default":"B","last_good":null,"trial":null,"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
      {"trial armed", "saved_entry=B\ntessald_trial=B\ntessald_tries=3\ntessald_good=A\n",
       "boot default:  B\nlast good:     A\ntrial:         B, 3 tries left\nrolled back:   no\nsignatures:    not required (no trusted key)\n",
       R"("default":"B","last_good":"A","trial":{"entry":"B","tries_left":3},"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
      {"trial on its last try", "saved_entry=B\ntessald_trial=B\ntessald_tries=1\ntessald_good=A\n",
       "boot default:  B\nlast good:     A\ntrial:         B, 1 try left\nrolled back:   no\nsignatures:    not required (no trusted key)\n",
       R"("default":"B","last_good":"A","trial":{"entry":"B","tries_left":1},"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
      {"trial with no tries left", "saved_entry=B\ntessald_trial=B\ntessald_tries=0\ntessald_good=A\n",
       "boot default:  B\nlast good:     A\ntrial:         B, no tries left: the next boot goes back to A\n"
       "rolled back:   no\nsignatures:    not required (no trusted key)\n",
       R"("default":"B","last_good":"A","trial":{"entry":"B","tries_left":0},"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
      {"a count GRUB does not know", "saved_entry=B\ntessald_trial=B\ntessald_tries=9\ntessald_good=A\n",
       "boot default:  B\nlast good:     A\ntrial:         B, no tries left: the next boot goes back to A\n"
       "rolled back:   no\nsignatures:    not required (no trusted key)\n",
       R"("default":"B","last_good":"A","trial":{"entry":"B","tries_left":0},"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
      {"blessed", "saved_entry=B\ntessald_good=B\n",
       "boot default:  B\nlast good:     B\ntrial:         none\nrolled back:   no\nsignatures:    not required (no trusted key)\n",
       R"("default":"B","last_good":"B","trial":null,"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
      {"rolled back", "saved_entry=A\ntessald_good=A\ntessald_failed=B\ntessald_failed_logged=yes\n",
       "boot default:  A\nlast good:     A\ntrial:         none\nrolled back:   yes, the update to B failed its trial\nsignatures:    not required (no trusted key)\n",
       R"("default":"A","last_good":"A","trial":null,"rolled_back":"B","warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
      {"an entry name with quotes", "saved_entry=Debian \"12\"\n",
       "boot default:  Debian \"12\"\nlast good:     none recorded\ntrial:         none\nrolled back:   no\nsignatures:    not required (no trusted key)\n",
       R"("default":"Debian \"12\"","last_good":null,"trial":null,"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block has just been written, so it does not count as older than this boot, and an armed
    // trial of B with 3 tries brings no warning. NeverTrustsTheBlock sets the file's time back to
    // get the other answer.
    Machine machine(kOnB, c.env);
    const BootStatus status = ReadBootStatus(machine.paths());
    EXPECT_EQ(StatusText(status), machine.HeadOnB() + c.text + kNoRecords);
    EXPECT_EQ(StatusJson(status), machine.JsonOnB(c.json) + "\n");
  }
}

// A part that cannot be read says why, the rest is still shown, and only nothing read at all fails.
TEST(Status, SaysWhyAPartIsUnknown) {
  {
    Machine machine(kOnOther, "saved_entry=A\n");
    const std::string no_slot = "/ is on /dev/vda1, not on slot A (" + machine.paths().slot_a + ") or slot B (" +
                                machine.paths().slot_b + ")";
    const BootStatus status = ReadBootStatus(machine.paths());
    // Updates are refused then: said as a warning too.
    EXPECT_EQ(StatusText(status), machine.Head("unknown (" + no_slot + ")") +
                                      "boot default:  A\nlast good:     none recorded\ntrial:         none\n"
                                      "rolled back:   no\nsignatures:    not required (no trusted key)\n"
                                      "warning:       " + kUnknownWarning + "\n" + kNoRecords);
    EXPECT_EQ(StatusJson(status), machine.Json("null", R"("default":"A","last_good":null,"trial":null,"rolled_back":null,"warning":")" +
                                                           kUnknownWarning + R"(","signatures":{"required":false,"keys":[]},)"
                                                           R"("records":{"A":null,"B":null},"errors":{"running":")" + no_slot + "\"}}") + "\n");
    // Neither the slot nor the daemon can be read, but the block can, which is enough for 0.
    EXPECT_EQ(RunStatus({"status", "--json", "--socket", machine.no_daemon()}, machine.paths()), 0);
  }
  {
    // Damaged: the header is gone.
    Machine machine(kOnB, nullptr);
    // The file exists and can be opened, so the reason is its content and not a failed open as in
    // the next block.
    WriteFile(machine.paths().grubenv, std::string(1024, '\0'));
    const std::string why = machine.paths().grubenv + " is not a GRUB environment block: no GRUB environment block header";
    const BootStatus status = ReadBootStatus(machine.paths());
    EXPECT_EQ(StatusText(status), machine.HeadOnB() + "boot default:  unknown (" + why +
                                      ")\nlast good:     unknown\ntrial:         unknown\nrolled back:   unknown\nsignatures:    not required (no trusted key)\n" + kNoRecords);
    EXPECT_EQ(StatusJson(status), machine.JsonOnB(R"("default":null,"last_good":null,)"
                                  R"("trial":null,"rolled_back":null,"warning":null,"signatures":{"required":false,"keys":[]},"records":{"A":null,"B":null},"errors":{"environment":")" + why + "\"}}") + "\n");
    EXPECT_EQ(RunStatus({"status", "--socket", machine.no_daemon()}, machine.paths()), 0);
  }
  {
    Machine machine(kOnOther, nullptr);
    const std::string no_slot = "/ is on /dev/vda1, not on slot A (" + machine.paths().slot_a + ") or slot B (" +
                                machine.paths().slot_b + ")";
    const std::string why = "open " + machine.paths().grubenv + ": no such file or directory";
    const BootStatus status = ReadBootStatus(machine.paths());
    // Two failures give two entries in errors, the running slot before the environment, as
    // StatusJson collects them in that order.
    EXPECT_EQ(StatusJson(status), machine.Json("null", R"("default":null,"last_good":null,"trial":null,"rolled_back":null,"warning":")" +
                                                           kUnknownWarning + R"(","signatures":{"required":false,"keys":[]},)"
                                                           R"("records":{"A":null,"B":null},"errors":{"running":")" + no_slot + R"(","environment":")" + why +
                                                           "\"}}") + "\n");
    // Slot, block and daemon all fail, the one combination that gives 1. The keys and records were
    // read without error but do not count.
    EXPECT_EQ(RunStatus({"status", "--socket", machine.no_daemon()}, machine.paths()), 1);
  }
}

// A slot named by a partition label shows the device its link resolves to, and a label not there
// says so; the running slot is still found by its device number.
TEST(Status, ShowsWhatEachSlotResolvesTo) {
  Machine machine(kOnB, "saved_entry=B\n");
  TempDir labels;
  // A copy, so that the slots can be renamed while the mount table, the block and the other paths
  // stay those of machine.
  bootenv::MachinePaths paths = machine.paths();
  paths.slot_a = labels / "root-a";
  paths.slot_b = labels / "root-b";
  // root-b becomes a link to the node 8:3, and root-a is not created. One slot then shows its
  // target and the other the reason it has none.
  std::filesystem::create_symlink(machine.paths().slot_b, paths.slot_b);
  const BootStatus status = ReadBootStatus(paths);
  const std::string text = StatusText(status);
  // The running slot carries the label path, as configured, and the slot line adds the node behind
  // it. Slot A's failure does not keep B from being found.
  EXPECT_TRUE(text.starts_with("running slot:  B (" + paths.slot_b + ")\nslot A:        " + paths.slot_a + ", " +
                               paths.slot_a + " does not resolve: no such file or directory\nslot B:        " +
                               paths.slot_b + ", resolves to " + machine.paths().slot_b + "\nboot default:  B\n"))
      << text;
  const std::string json = StatusJson(status);
  EXPECT_TRUE(json.starts_with(R"({"running":{"entry":"B","device":")" + paths.slot_b + R"("},"default":"B",)")) << json;
  // A slot that does not resolve is null in the JSON and adds nothing to errors, which stays empty
  // here.
  EXPECT_NE(json.find(R"("slots":{"A":{"device":")" + paths.slot_a + R"(","resolves_to":null},"B":{"device":")" +
                      paths.slot_b + R"(","resolves_to":")" + machine.paths().slot_b + R"("}},"records":{"A":null,"B":null},"errors":{}})"),
            std::string::npos)
      << json;
}

// Values from the block reach the terminal escaped, one line per item; a FIFO in the block's place
// is refused at once instead of blocking the open; a GRUB that did not count a try is named.
TEST(Status, NeverTrustsTheBlock) {
  {
    Machine machine(kOnB, nullptr);
    // A backslash before a line break carries the value on, so saved_entry holds a real newline,
    // an escape sequence and a bell. Printed raw, it would start a line of its own that looks like
    // a status field. The NUL is added as a one-character std::string because a literal would end
    // at it.
    std::string bytes = std::string(bootenv::kHeader) + "saved_entry=B\\\ninjected: line\x1b]0;x\a\ntessald_good=A" +
                        std::string(1, '\0') + "B\n";
    bytes.resize(bootenv::kDefaultSize, '#');
    WriteFile(machine.paths().grubenv, bytes);
    const std::string text = StatusText(ReadBootStatus(machine.paths()));
    // The newline comes out as the two characters \n and the NUL as \x00, so both values stay on
    // their lines. The NUL does not cut tessald_good short: the B after it is still shown.
    EXPECT_EQ(text, machine.HeadOnB() + "boot default:  B\\ninjected: line\\x1b]0;x\\a\n"
                    "last good:     A\\x00B\ntrial:         none\nrolled back:   no\nsignatures:    not required (no trusted key)\n" +
                        kNoRecords);
  }
  {
    Machine machine(kOnB, nullptr);
    // The null env above keeps the path free for the FIFO. With no writer, a plain blocking open
    // for reading would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo(machine.paths().grubenv.c_str(), 0600), 0);
    const BootStatus status = ReadBootStatus(machine.paths());
    ASSERT_FALSE(status.environment);
    EXPECT_EQ(status.environment.error().text, machine.paths().grubenv + " is not a regular file");
  }
  {
    // The same block as in the "trial armed" case, which gave no warning; the file's time is what
    // makes the difference.
    Machine machine(kOnB, "saved_entry=B\ntessald_trial=B\ntessald_tries=3\ntessald_good=A\n");
    // Access and modification time, both one second after the epoch and so far before the current
    // boot.
    const timespec long_ago[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, machine.paths().grubenv.c_str(), long_ago, 0), 0);
    const BootStatus status = ReadBootStatus(machine.paths());
    const std::string warning =
        "slot B booted on trial without GRUB counting a try: GRUB does not read tessald's fragment, so a slot that "
        "fails to boot would not be rolled back";
    EXPECT_TRUE(StatusText(status).ends_with("warning:       " + warning + "\n" + kNoRecords)) << StatusText(status);
    EXPECT_NE(StatusJson(status).find(R"("warning":")" + warning + "\""), std::string::npos) << StatusJson(status);
  }
}

// The keys as the daemon reads them for each update: whether signatures are required, the key
// ids as minisign prints them, and a warning for each key file that cannot be used.
TEST(Status, SaysWhetherUpdatesMustBeSignedAndByWhichKeys) {
  TempDir made;
  const MinisignKey first = MakeMinisignKey(made.path(), "first");
  const MinisignKey second = MakeMinisignKey(made.path(), "second");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::string line;
    std::string json;
    std::string warning;  // after the key directory's path; empty: none
  };
  // An empty a.pub still makes signatures required: a key file that cannot be used must not turn
  // the requirement off. With two good files the ids come in the order a.pub, b.pub.
  const Case cases[] = {
      {"no key", {}, "not required (no trusted key)", R"({"required":false,"keys":[]})", ""},
      {"one key", {{"first.pub", ReadFile(first.public_key)}}, "required, by key " + first.id,
       R"({"required":true,"keys":[")" + first.id + R"("]})", ""},
      {"two keys", {{"a.pub", ReadFile(first.public_key)}, {"b.pub", ReadFile(second.public_key)}},
       "required, by key " + first.id + " or " + second.id,
       R"({"required":true,"keys":[")" + first.id + R"(",")" + second.id + R"("]})", ""},
      {"a key beside a broken file", {{"a.pub", "junk\x1b[2J"}, {"b.pub", ReadFile(second.public_key)}},
       "required, by key " + second.id, R"({"required":true,"keys":[")" + second.id + R"("]})",
       "/a.pub: not a minisign public key: line 1: does not start with \"untrusted comment: \""},
      {"a broken file alone", {{"a.pub", ""}}, "required, but no trusted key can be used: every update is refused",
       R"({"required":true,"keys":[]})", "/a.pub: not a minisign public key: line 1: missing (the file is empty)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(kOnB, "saved_entry=B\n");
    // Without files the directory itself is missing, which is the case that reads as not required.
    if (!c.files.empty()) ::mkdir(machine.paths().trusted_keys.c_str(), 0755);
    for (const auto& [name, content] : c.files) WriteFile(machine.paths().trusted_keys + "/" + name, content);
    const BootStatus status = ReadBootStatus(machine.paths());
    const std::string text = StatusText(status);
    const std::string json = StatusJson(status);
    EXPECT_NE(text.find("\nrolled back:   no\nsignatures:    " + c.line + "\n"), std::string::npos) << text;
    EXPECT_NE(json.find(R"("signatures":)" + c.json + ","), std::string::npos) << json;
    if (c.warning.empty()) {
      EXPECT_EQ(text.find("warning:"), std::string::npos) << text;
      continue;
    }
    const std::string warning = "trusted key skipped: " + machine.paths().trusted_keys + c.warning;
    // Escaped on the terminal, as every value from outside.
    EXPECT_TRUE(text.ends_with("warning:       " + base::PrintableText(warning) + "\n" + kNoRecords)) << text;
    EXPECT_NE(json.find(R"("warning":)" + JsonString(warning)), std::string::npos) << json;
  }
}

// A key directory that is a link to nothing is no absence of keys: signatures stay required, and
// the status says why.
TEST(Status, SaysSignaturesStayRequiredBehindALinkToNothing) {
  Machine machine(kOnB, "saved_entry=B\n");
  const std::string& keys = machine.paths().trusted_keys;
  const std::string gone = keys + ".unmounted";
  // In the "no key" case nothing stands at this path. Here a link does, though it leads nowhere,
  // and that difference must be enough to keep signatures required.
  ASSERT_EQ(::symlink(gone.c_str(), keys.c_str()), 0);
  const std::string text = StatusText(ReadBootStatus(machine.paths()));
  EXPECT_NE(text.find("\nsignatures:    required, but no trusted key can be used: every update is refused\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("warning:       trusted key skipped: open " + keys + ": " + keys +
                             " is a symbolic link to \"" + gone + "\", which does not exist\n" + kNoRecords))
      << text;
}

// Each slot's record as the daemon wrote it; one that cannot be read is unknown, with why, and
// never hides the rest.
TEST(Status, ShowsWhatWasWrittenIntoEachSlot) {
  Machine machine(kOnB, "saved_entry=B\n");
  const std::string sha256(64, 'c');
  // This goes through the real writer, so the test covers writing and reading together. No record
  // is written for A, which must read as none and not as an error.
  ASSERT_TRUE(records::WriteSlotRecord(machine.paths().records_dir, "B",
                                       {.version = "2.4.1", .url = "https://u:***@h/a.img", .sha256 = sha256,
                                        .key_id = "DC5CB18D9D0970F8", .time = "2026-12-18T10:20:00Z"})
                  .has_value());
  {
    const BootStatus status = ReadBootStatus(machine.paths());
    EXPECT_TRUE(StatusText(status).ends_with(
        "record A:      none\nrecord B:      version 2.4.1, signed by key DC5CB18D9D0970F8, written "
        "2026-12-18T10:20:00Z from https://u:***@h/a.img (sha256 " + sha256 + ")\n"))
        << StatusText(status);
    EXPECT_NE(StatusJson(status).find(R"("records":{"A":null,"B":{"version":"2.4.1","url":"https://u:***@h/a.img",)"
                                      R"("sha256":")" + sha256 +
                                      R"(","key_id":"DC5CB18D9D0970F8","time":"2026-12-18T10:20:00Z"}},"errors":{}})"),
              std::string::npos)
        << StatusJson(status);
  }
  // Unsigned and unversioned; and the other slot's record cut short.
  ASSERT_TRUE(records::WriteSlotRecord(machine.paths().records_dir, "B",
                                       {.version = std::nullopt, .url = "http://h/\x1b[2J.img", .sha256 = sha256,
                                        .key_id = std::nullopt, .time = "2026-12-18T10:20:00Z"})
                  .has_value());
  const std::string a = machine.paths().records_dir + "/slot-A";
  // Written by hand to leave out the "end" line, which the reader takes as the sign of a whole
  // record.
  WriteFile(a, "tessald slot record 1\nversion=2.4.1\n");
  const BootStatus status = ReadBootStatus(machine.paths());
  // B's second record has replaced the first, and its missing version and key are spelled out. A's
  // failure leaves B's line whole.
  EXPECT_TRUE(StatusText(status).ends_with(
      "record A:      unknown (slot record " + a + ": no \"end\" line: the record is cut short)\n"
      "record B:      no version, not signed, written 2026-12-18T10:20:00Z from http://h/\\x1b[2J.img (sha256 " +
      sha256 + ")\n"))
      << StatusText(status);
  EXPECT_NE(StatusJson(status).find(R"("records":{"A":null,"B":{"version":null,"url":"http://h/\u001b[2J.img",)"
                                    R"("sha256":")" + sha256 +
                                    R"(","key_id":null,"time":"2026-12-18T10:20:00Z"}},"errors":{"record A":"slot record )" +
                                    a + R"(: no \"end\" line: the record is cut short"}})"),
            std::string::npos)
      << StatusJson(status);
}

// An unknown option and a stray word both give 2, from the parser and before the machine is read.
TEST(Status, RefusesOtherArguments) {
  Machine machine(kOnB, "");
  EXPECT_EQ(RunStatus({"status", "--yaml"}, machine.paths()), 2);
  EXPECT_EQ(RunStatus({"status", "--json", "x"}, machine.paths()), 2);
}

// The real RPC server on a Unix socket in a temp dir, serving `state` on agent.Status/Watch, or
// no agent.Status at all without one.
class ServedDaemon {
 public:
  explicit ServedDaemon(std::optional<agent::State> state) : daemon_(path(), std::move(state)) {}
  std::string path() const { return dir_ / "tessald.sock"; }

 private:
  // Keep this order: path() uses the directory while the daemon is being built, and members are
  // destroyed in reverse, so the directory outlasts the daemon and its socket.
  TempDir dir_;
  StateDaemon daemon_;
};

// The lines RunStatus prints on standard output.
std::string PrintedStatus(const std::vector<std::string>& args, const bootenv::MachinePaths& machine, int& code) {
  // Output still in the buffer belongs to the real standard output and has to leave before
  // descriptor 1 is switched.
  std::fflush(stdout);
  // Kept so that the test's own output can go back to where it went before.
  const int saved = ::dup(1);
  TempDir dir;
  const std::string out_path = dir / "out";
  FILE* out = std::fopen(out_path.c_str(), "w");
  ::dup2(::fileno(out), 1);
  code = RunStatus(args, machine);
  // Without this flush, status text still in the buffer would go to the restored descriptor and be
  // missing from the file.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(out);
  return ReadFile(out_path);
}

TEST(Status, AddsTheDaemonsStateEvenWhereTheBootEnvironmentCannotBeRead) {
  agent::State state;
  state.set_phase(agent::State::DOWNLOADING);
  state.set_image_url("http://u:***@h/a.img");
  state.set_bytes_done(1024);
  state.set_bytes_total(4096);
  ServedDaemon served(state);
  // Neither the running slot nor the environment block can be read here.
  Machine machine(kOnOther, nullptr);
  int code = -1;
  const std::string text = PrintedStatus({"status", "--socket", served.path()}, machine.paths(), code);
  // The daemon's answer is the one part of the three that could be read, and it is enough for 0.
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(text.ends_with("daemon:        updating to http://u:***@h/a.img, downloading 25% of 4.0 KiB (1.0 KiB)\n"
                             "last update:   none since the daemon started\n"))
      << text;
  const std::string json = PrintedStatus({"status", "--json", "--socket", served.path()}, machine.paths(), code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(json.find(R"("daemon":{"phase":"downloading","image_url":"http://u:***@h/a.img",)"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("records":{"A":null,"B":null},"errors":{"running":)"), std::string::npos) << json;
  // The state's own "daemon" key is followed by a brace; a quote after it would be a reason listed
  // in errors.
  EXPECT_EQ(json.find(R"("daemon":")"), std::string::npos) << "no error for the daemon: " << json;
}

TEST(Status, SaysWhyTheDaemonsStateIsUnknown) {
  Machine machine(kOnB, "saved_entry=B\n");
  {
    int code = -1;
    const std::string text = PrintedStatus({"status", "--socket", machine.no_daemon()}, machine.paths(), code);
    // The slot and the block are readable, so an absent daemon changes the last line but not the
    // exit code.
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(text.ends_with("daemon:        unknown (connect " + machine.no_daemon() +
                               ": no such file or directory)\n"))
        << text;
  }
  {
    // The server listens but does not offer agent.Status, so the connection works and the call
    // fails; the reason has to differ from that of a missing socket.
    ServedDaemon served(std::nullopt);
    const auto state = ReadState(served.path(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text, "the daemon serves no live state (unknown service agent.Status)");
  }
}

}  // namespace
}  // namespace tessalctl
