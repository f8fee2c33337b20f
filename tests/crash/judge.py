"""Judges one state of the test machine's disk, from the host and without booting it: whether the
environment block on the EFI system partition parses, which entry GRUB would boot (real GRUB,
grub-emu, running the partition's own grub.cfg and fallback fragment on a copy of the partition),
whether that entry's slot is whole (byte for byte one of the known good slot images), and whether
GRUB may boot it: the entry on trial, or the last good one (before any update: the entry that was
running), never an entry that would stay the default without having proved itself.

    python3 judge.py LAYOUT_ENV DISK SLOT_A_IMAGE SLOT_B_IMAGE     prints the verdict of one disk
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

MIB = 1 << 20
SLOTS = {"A": "a_start", "B": "b_start"}
GRUB_EMU_MODULES = "/usr/lib/grub/x86_64-emu"


def read_layout(path):
    """layout.env's NAME=VALUE words as integers (offsets and sizes in MiB)."""
    with open(path) as file:
        return {name: int(value) for name, value in re.findall(r"(\w+)=(\d+)", file.read())}


def digest_of(path, offset=0, size=None):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        file.seek(offset)
        left = size if size is not None else float("inf")
        while left > 0:
            block = file.read(int(min(8 * MIB, left)))
            if not block:
                break
            digest.update(block)
            left -= len(block)
    return digest.hexdigest()


def emu_menu(grub_cfg):
    """The partition's grub.cfg for grub-emu: the partition is (hd0), and each entry only says that
    it was chosen instead of loading a kernel."""
    body = re.sub(r"menuentry\s+(\S+)\s+--id\s+(\S+)\s*\{.*?\n\}",
                  lambda m: 'menuentry %s --id %s { echo "BOOTED %s"; halt; }' % (m.group(1), m.group(2), m.group(2)),
                  grub_cfg, flags=re.S)
    return "set esp=hd0\n" + body


class Verdict:
    def __init__(self, booted, environment, whole, detail, trusted=True):
        self.booted, self.environment, self.whole, self.detail = booted, environment, whole, detail
        self.trusted = trusted

    @property
    def good(self):
        return self.environment == "parses" and self.whole and self.trusted

    def __str__(self):
        return "GRUB boots %s; environment block %s; %s" % (self.booted or "nothing", self.environment, self.detail)


class Judge:
    """Judges disk states of one layout against the good slot images. `judge` may be given keys
    under which GRUB's decision (for the boot partition's contents) and a slot's digest are
    remembered between states that share them."""

    def __init__(self, layout, slot_a_image, slot_b_image, running="A"):
        self.layout, self.running = layout, running
        self.work = tempfile.mkdtemp(prefix="tessald-judge-")
        os.symlink(GRUB_EMU_MODULES, os.path.join(self.work, "x86_64-emu"))
        self.esp = os.path.join(self.work, "esp.img")
        with open(os.path.join(self.work, "device.map"), "w") as file:
            file.write("(hd0) %s\n" % self.esp)
        size = layout["slot_mib"] * MIB
        self.good = {digest_of(slot_a_image, 0, size): "slot A as it was", digest_of(slot_b_image, 0, size): "image B"}
        self.digests = {}
        self.decisions = {}

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def judge(self, disk, slot_keys=None, esp_key=None):
        return self._judge(disk, slot_keys or {}, esp_key)

    def remembered(self, slot_keys, esp_key):
        """The verdict on a state whose keys were all met before, without reading the disk; else None."""
        return self._judge(None, slot_keys, esp_key)

    def _judge(self, disk, slot_keys, esp_key):
        decision = self.decisions.get(esp_key) if esp_key is not None else None
        if decision is None:
            if disk is None:
                return None
            decision = self._decide(disk)
            if esp_key is not None:
                self.decisions[esp_key] = decision
        environment, variables, booted = decision
        if booted not in SLOTS:
            return Verdict(booted, environment, False, "no slot chosen")
        trial, last_good = variables.get("tessald_trial"), variables.get("tessald_good") or self.running
        if booted not in (trial, last_good):
            return Verdict(booted, environment, True, "%s is neither on trial nor the last good entry (%s)"
                           % (booted, last_good), trusted=False)
        key = (booted, slot_keys.get(booted))
        digest = self.digests.get(key) if key[1] is not None else None
        if digest is None:
            if disk is None:
                return None
            digest = digest_of(disk, self.layout[SLOTS[booted]] * MIB, self.layout["slot_mib"] * MIB)
            if key[1] is not None:
                self.digests[key] = digest
        whole = digest in self.good
        return Verdict(booted, environment, whole,
                       "slot %s is %s" % (booted, self.good[digest] if whole else "neither slot A nor image B"))

    def _decide(self, disk):
        """The environment block's verdict and variables, and the entry GRUB boots."""
        with open(disk, "rb") as source, open(self.esp, "wb") as copy:
            source.seek(self.layout["esp_start"] * MIB)
            copy.write(source.read(self.layout["esp_mib"] * MIB))
        environment, variables = self._environment()
        return environment, variables, self._booted()

    def _read_esp_file(self, name):
        read = subprocess.run(["mtype", "-i", self.esp, "::/" + name], capture_output=True,
                              env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        return read.stdout if read.returncode == 0 else None

    def _environment(self):
        """Whether the environment block parses, and its variables (none when it does not)."""
        block = self._read_esp_file("grubenv")
        if block is None:
            return "missing", {}
        path = os.path.join(self.work, "grubenv")
        with open(path, "wb") as file:
            file.write(block)
        listed = subprocess.run(["grub-editenv", path, "list"], capture_output=True, text=True)
        if listed.returncode != 0 or len(block) != 1024:
            return "does not parse", {}
        return "parses", dict(line.split("=", 1) for line in listed.stdout.splitlines() if "=" in line)

    def _booted(self):
        menu = self._read_esp_file("grub.cfg")
        if menu is None:
            return None
        with open(os.path.join(self.work, "grub.cfg"), "w") as file:
            file.write(emu_menu(menu.decode(errors="replace")))
        out = subprocess.run(["timeout", "30", "grub-emu", "-d", self.work, "-m", os.path.join(self.work, "device.map")],
                             stdin=subprocess.DEVNULL, capture_output=True).stdout.decode(errors="replace")
        found = re.search(r"BOOTED (\w+)", out)
        return found.group(1) if found else None


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    judge = Judge(read_layout(argv[1]), argv[3], argv[4])
    try:
        verdict = judge.judge(argv[2])
    finally:
        judge.close()
    print(verdict)
    return 0 if verdict.good else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
