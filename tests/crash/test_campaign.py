"""The power-cut campaign on a small disk whose update is recorded by QEMU's own write-logging
driver (qemu-io): an update that flushes the slot before it switches the boot default leaves no
bad state, one that does not is caught, and so is a boot environment written in two steps.

Run as root or not; needs qemu-io, mtools, dosfstools, grub-emu and grub-editenv.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from campaign import MARK_PREFIX, MARK_SECTOR, Entry, phase_names, ranges  # noqa: E402

MIB = 1 << 20
LAYOUT = {"esp_start": 1, "esp_mib": 4, "a_start": 5, "b_start": 7, "slot_mib": 2, "p_start": 9, "persist_mib": 1}
# The machine's menu in miniature: the saved entry, else A.
GRUB_CFG = """set timeout=0
set default=A
load_env --file (${esp})/grubenv
if [ -n "${saved_entry}" ]; then
  set default="${saved_entry}"
fi
menuentry A --id A {
  linux /vmlinuz root=/dev/sda2
}
menuentry B --id B {
  linux /vmlinuz root=/dev/sda3
}
"""
MTOOLS = dict(os.environ, MTOOLS_SKIP_CHECK="1")


class SmallMachine:
    """A disk with a boot partition (saved_entry=A), slot A, an old slot B and the image for B."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="tessald-campaign-test-")
        self.disk = self.path("disk.img")
        size = LAYOUT["p_start"] + LAYOUT["persist_mib"] + 1
        with open(self.disk, "wb") as file:
            file.truncate(size * MIB)
        self.slot_a = self.save("slot-a.img", os.urandom(LAYOUT["slot_mib"] * MIB))
        self.image_b = self.save("b.img", os.urandom(LAYOUT["slot_mib"] * MIB))
        # The boot partition before the update, with saved_entry alone switched, with the trial
        # armed as the boot-default switch does it, and with B blessed.
        self.esp = {name: self.make_esp("esp-%s.img" % name, pairs) for name, pairs in (
            ("before", ["saved_entry=A"]),
            ("saved entry only", ["saved_entry=B"]),
            ("armed", ["saved_entry=B", "tessald_trial=B", "tessald_tries=3", "tessald_good=A"]),
            ("counted", ["saved_entry=B", "tessald_trial=B", "tessald_tries=2", "tessald_good=A"]),
            ("blessed", ["saved_entry=B", "tessald_good=B"]))}
        self.put(self.esp["before"], LAYOUT["esp_start"] * MIB)
        self.put(self.slot_a, LAYOUT["a_start"] * MIB)
        self.put(self.save("old-b.img", b"old B" * 1000), LAYOUT["b_start"] * MIB)
        with open(self.path("layout.env"), "w") as file:
            file.write(" ".join("%s=%d" % item for item in LAYOUT.items()) + "\n")
        self.chunks = 0

    def path(self, name):
        return os.path.join(self.work, name)

    def save(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)
        return self.path(name)

    def put(self, source, offset):
        with open(source, "rb") as file, open(self.disk, "r+b") as disk:
            disk.seek(offset)
            disk.write(file.read())

    def make_esp(self, name, pairs):
        esp = self.path(name)
        with open(esp, "wb") as file:
            file.truncate(LAYOUT["esp_mib"] * MIB)
        subprocess.run(["mkfs.vfat", "-i", "12345678", "-n", "ESP", esp], check=True, capture_output=True)
        self.save("grub.cfg", GRUB_CFG.encode())
        env = self.path("grubenv")
        if os.path.exists(env):
            os.unlink(env)
        subprocess.run(["grub-editenv", env, "create"], check=True)
        subprocess.run(["grub-editenv", env, "set"] + pairs, check=True)
        subprocess.run(["mcopy", "-i", esp, self.path("grub.cfg"), env, "::/"], check=True, env=MTOOLS)
        return esp

    def chunk(self, data):
        self.chunks += 1
        return self.save("chunk-%d" % self.chunks, data)

    # Steps of a recorded run, as qemu-io commands.
    def write(self, offset, data):
        return ["write -q -s %s %d %d" % (self.chunk(data), offset, len(data))]

    def write_slot_b(self, pieces=8):
        with open(self.image_b, "rb") as file:
            image = file.read()
        step = len(image) // pieces
        return [c for i in range(0, len(image), step) for c in self.write(LAYOUT["b_start"] * MIB + i, image[i:i + step])]

    def change_esp(self, before, after):
        """Writes the sectors in which the boot partition `before` and `after` differ."""
        with open(self.esp[before], "rb") as file:
            old = file.read()
        with open(self.esp[after], "rb") as file:
            new = file.read()
        return [c for s in range(0, len(new), 512) if old[s:s + 512] != new[s:s + 512]
                for c in self.write(LAYOUT["esp_start"] * MIB + s, new[s:s + 512])]

    def mark(self, text):
        return self.write(MARK_SECTOR * 512, (MARK_PREFIX + text.encode() + b"\n").ljust(512, b"\0"))

    def record(self, commands):
        """Runs the commands on a copy of the disk through QEMU's write logging; returns the log."""
        copy, log = self.path("recorded.img"), self.path("write.log")
        shutil.copy(self.disk, copy)
        open(log, "wb").close()
        options = ("driver=blklogwrites,file.driver=file,file.filename=%s,log.driver=file,log.filename=%s,"
                   "log-sector-size=512" % (copy, log))
        arguments = ["qemu-io", "-t", "writeback", "--image-opts", options]
        for command in commands:
            arguments += ["-c", command]
        subprocess.run(arguments, check=True, capture_output=True)
        return log

    def state_at(self, log, write_log, point):
        """The disk as a power cut at `point` (campaign.py --prefix-of) leaves it."""
        entries = subprocess.run([sys.executable, os.path.join(HERE, "campaign.py"), "--write-log", write_log,
                                  "--log", log, "--layout", self.path("layout.env"), "--prefix-of", point],
                                 check=True, capture_output=True, text=True).stdout.strip()
        state = self.path(point + ".img")
        shutil.copy(self.disk, state)
        subprocess.run([write_log, "apply", log, state, entries], check=True)
        return state

    def slot_b_of(self, disk):
        with open(disk, "rb") as file:
            file.seek(LAYOUT["b_start"] * MIB)
            return file.read(LAYOUT["slot_mib"] * MIB)

    def campaign(self, log, write_log):
        return subprocess.run([sys.executable, os.path.join(HERE, "campaign.py"), "--write-log", write_log,
                               "--log", log, "--disk", self.disk, "--layout", self.path("layout.env"),
                               "--slot-a", self.slot_a, "--slot-b", self.image_b, "--samples", "4",
                               "--work", self.work, "--verbose"], capture_output=True, text=True)

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


class CampaignTest(unittest.TestCase):
    def setUp(self):
        self.write_log = os.environ.get("TESSALD_WRITE_LOG")
        if not self.write_log:
            self.skipTest("TESSALD_WRITE_LOG names the write-log binary")
        self.machine = SmallMachine()
        self.addCleanup(self.machine.close)

    def run_update(self, slot_flush=True, switch_in_two_steps=False, slot_written_back_late=False):
        return self.machine.campaign(self.record_update(slot_flush, switch_in_two_steps, slot_written_back_late),
                                     self.write_log)

    def record_update(self, slot_flush=True, switch_in_two_steps=False, slot_written_back_late=False):
        m = self.machine
        slot = m.write_slot_b()
        # Writes a page cache still held when the switch was written reach the disk after it.
        late = slot[-2:] if slot_written_back_late else []
        commands = m.mark("update-start") + slot[:len(slot) - len(late)]
        if slot_flush:
            commands.append("flush")
        if switch_in_two_steps:
            commands += m.change_esp("before", "saved entry only") + ["flush"] + \
                m.change_esp("saved entry only", "armed")
        else:
            commands += m.change_esp("before", "armed")
        commands += late
        # The image removal, on /persist, then the first boot's count and the blessing.
        commands += ["flush"] + m.write(LAYOUT["p_start"] * MIB, b"removed".ljust(4096, b"\0")) + ["flush"]
        commands += m.change_esp("armed", "counted") + ["flush"] + m.change_esp("counted", "blessed")
        commands += ["flush"] + m.mark("blessed")
        commands.append("flush")
        return m.record(commands)

    def test_an_update_that_flushes_the_slot_first_leaves_no_bad_state(self):
        result = self.run_update()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(" 0 bad", result.stdout)
        for phase in ("write", "switch", "first boot", "blessing"):
            self.assertRegex(result.stdout, phase + r"\s+[1-9]")

    def test_faults_are_reported_with_their_place(self):
        cases = [
            # The switch shares a flush epoch with the slot's last writes: the boot partition may
            # reach the disk before the slot does.
            ("no slot flush", {"slot_flush": False}, r"BAD write \d+, flush epoch \d+, phase switch.*GRUB boots B"),
            # The slot's last writes follow the switch: the switch is still where the update
            # switched, so the states that lack them are counted in that phase.
            ("slot written back after the switch", {"slot_flush": False, "slot_written_back_late": True},
             r"BAD write \d+, flush epoch \d+, phase switch.*GRUB boots B.*neither slot A nor image B"),
            # The saved entry switched before the trial is armed: B would boot for good, untried.
            ("environment in two steps", {"switch_in_two_steps": True},
             r"BAD write \d+, flush epoch \d+, phase switch.*GRUB boots B.*neither on trial nor the last good entry"),
        ]
        for name, options, line in cases:
            with self.subTest(name):
                result = self.run_update(**options)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertRegex(result.stdout, line)
                self.assertNotIn(" 0 bad", result.stdout)
                # Each fault lies in the switch: the bad states are counted there, and only there.
                self.assertRegex(result.stdout, r"\n  switch +\d+, [1-9]\d* bad\n")
                self.assertEqual(len(re.findall(r"^BAD .*, phase switch ", result.stdout, re.M)),
                                 len(re.findall(r"^BAD ", result.stdout, re.M)), result.stdout)

    def test_the_real_boots_start_from_the_states_they_name(self):
        m = self.machine
        log = self.record_update()
        with open(m.image_b, "rb") as file:
            image_b = file.read()
        cases = [
            # point, the entry GRUB boots, whether slot B is whole there
            ("mid-write", "A", False),
            ("slot-flushed", "A", True),
            ("switched", "B", True),
        ]
        for point, booted, whole in cases:
            with self.subTest(point):
                state = m.state_at(log, self.write_log, point)
                judged = subprocess.run([sys.executable, os.path.join(HERE, "judge.py"), m.path("layout.env"), state,
                                         m.slot_a, m.image_b], capture_output=True, text=True)
                self.assertEqual(judged.returncode, 0, judged.stdout + judged.stderr)
                self.assertTrue(judged.stdout.startswith("GRUB boots %s;" % booted), judged.stdout)
                self.assertEqual(m.slot_b_of(state) == image_b, whole)

    def test_entry_lists_are_written_as_ranges(self):
        self.assertEqual(ranges([0, 1, 2, 5, 7, 8]), "0-2,5,7-8")
        self.assertEqual(ranges([4]), "4")
        self.assertEqual(ranges([]), "")


class PhaseTest(unittest.TestCase):
    """Which phase of the update each entry of a log falls in, on logs written as the guest's are."""

    SECTOR = {"mark": MARK_SECTOR, "esp": LAYOUT["esp_start"] * 2048, "slot_b": LAYOUT["b_start"] * 2048,
              "persist": LAYOUT["p_start"] * 2048}

    def phases_of(self, steps):
        """steps: (region or "flush", phase wanted); returns the phases found and those wanted."""
        entries = [Entry(i, "flush", 0, 0, 0) if region == "flush" else Entry(i, "write", self.SECTOR[region], 1, 0)
                   for i, (region, _) in enumerate(steps)]
        found = phase_names(entries, (0, len(entries) - 1), LAYOUT, booted=None)
        return [found[i] for i in range(len(entries))], [phase for _, phase in steps]

    def test_each_step_of_an_update_is_named(self):
        download, write, flushing, switch, removal, boot, blessing = (
            "download", "write", "slot flush", "switch", "image removal and sync", "first boot", "blessing")
        cases = {
            "a sound update": [
                ("mark", download), ("persist", download), ("flush", download), ("slot_b", write),
                ("slot_b", write), ("flush", flushing), ("esp", switch), ("esp", switch), ("flush", switch),
                ("persist", removal), ("flush", removal), ("esp", boot), ("flush", boot), ("persist", boot),
                ("esp", blessing), ("flush", blessing)],
            # A switch in two steps, each flushed: both are the switch.
            "a switch in two steps": [
                ("mark", download), ("slot_b", write), ("flush", flushing), ("esp", switch), ("flush", switch),
                ("esp", switch), ("esp", switch), ("flush", switch), ("persist", removal), ("flush", removal)],
            # Without a slot flush the page cache writes the slot's rest after the switch.
            "slot writes after the switch": [
                ("mark", download), ("slot_b", write), ("esp", switch), ("slot_b", switch), ("flush", switch),
                ("persist", removal), ("slot_b", removal), ("flush", removal)],
        }
        for name, steps in cases.items():
            with self.subTest(name):
                found, wanted = self.phases_of(steps)
                self.assertEqual(found, wanted)


if __name__ == "__main__":
    unittest.main()
