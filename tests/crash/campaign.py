"""Rebuilds every disk state a power cut during a recorded update could leave, and judges each.

The record is QEMU's write log of the test machine's disk (see write_log.h) from its first boot on.
The guest marks moments by writing a text to one sector in the gap before the first partition
(MARK_SECTOR); the window checked runs from the mark "update-start" to the mark "blessed" (or to
the end of the log).

Crash states: a disk keeps every write completed before a flush, and, with a volatile write cache,
any subset of the writes completed since. So each flush in the window is one state (everything up
to it), and between two flushes every subset of the writes is a state when there are at most
EVERY_SUBSET_UP_TO of them; otherwise the states are sampled: prefixes at even steps, chosen subsets
(everything but the writes to one region, or to the boot partition alone, which is where a missing
flush shows), and random subsets (each write kept with probability 1/2, up to a random cut in half
of them and over the whole epoch in the other half). Each state is built on a working copy of the disk with write-log,
judged (judge.py) and taken back.

    python3 campaign.py --write-log BIN --log LOG --disk DISK_AT_START --layout LAYOUT_ENV
                        --slot-a SLOT_A_IMAGE --slot-b IMAGE_B [--until MARK|end] [--samples N]
                        [--seed S] [--work DIR] [--verbose]
    python3 campaign.py --write-log BIN --log LOG --layout LAYOUT_ENV --prefix-of POINT
        prints the writes up to POINT (mid-write, slot-flushed, switched) as write-log's entry list
"""

import argparse
import collections
import os
import random
import shutil
import subprocess
import sys
import tempfile

from judge import MIB, Judge, read_layout

MARK_SECTOR = 1024
MARK_PREFIX = b"tessald-crash-mark "
# Flush epochs of this many writes or fewer (the switch, the first boot's and the blessing's own
# writes) have every subset checked; larger ones are sampled.
EVERY_SUBSET_UP_TO = 8
PHASES = ("download", "write", "slot flush", "switch", "image removal and sync", "first boot", "blessing")

Entry = collections.namedtuple("Entry", "index kind sector sectors data_offset")
State = collections.namedtuple("State", "entries phase epoch description")


def read_entries(write_log, log):
    listed = subprocess.run([write_log, "list", log], check=True, capture_output=True, text=True).stdout
    entries = []
    for line in listed.splitlines():
        index, kind, sector, sectors, offset = line.split()
        entries.append(Entry(int(index), kind, int(sector), int(sectors), int(offset)))
    return entries


def read_marks(entries, log):
    """{mark text: index of the entry that wrote it}, for the writes to MARK_SECTOR."""
    marks = {}
    with open(log, "rb") as file:
        for entry in entries:
            if entry.kind in ("write", "fua") and entry.sector == MARK_SECTOR and entry.sectors == 1:
                file.seek(entry.data_offset)
                data = file.read(512)
                if data.startswith(MARK_PREFIX):
                    marks[data[len(MARK_PREFIX):].split(b"\n")[0].decode()] = entry.index
    return marks


def region_of(entry, layout):
    """Which part of the disk an entry writes: esp, slot_a, slot_b, persist, mark or other."""
    if entry.sector == MARK_SECTOR:
        return "mark"
    start_mib = entry.sector * 512 / MIB
    for name, first, size in (("esp", layout["esp_start"], layout["esp_mib"]),
                              ("slot_a", layout["a_start"], layout["slot_mib"]),
                              ("slot_b", layout["b_start"], layout["slot_mib"]),
                              ("persist", layout["p_start"], layout["persist_mib"])):
        if first <= start_mib < first + size:
            return name
    return "other"


def changes_disk(entry):
    return entry.kind in ("write", "fua", "discard")


def phase_names(entries, window, layout, booted=None):
    """{entry index: phase} for the entries in the window [first, last]. The update writes slot B
    from its first write on; the boot switch is the first write to the boot partition after that;
    slot B's writes before the switch are the write phase, what lies between them and the switch the
    slot flush. The switch lasts until the image removal writes /persist (or, without such a write,
    to the flush after the switch), so every step of a switch made in several is counted in it, and
    so are writes to slot B that a daemon that does not flush the slot leaves after it. The first
    boot begins with the boot partition's next write (GRUB counting the trial), and the blessing at
    the entry `booted` (the guest's mark just before the blessing runs) or else with the boot
    partition's write after GRUB's."""
    first, last = window
    inside = entries[first:last + 1]
    writes_b = [e.index for e in inside if changes_disk(e) and region_of(e, layout) == "slot_b"]
    if not writes_b:
        raise ValueError("the window holds no write to slot B")
    esp_writes = [e.index for e in inside if changes_disk(e) and region_of(e, layout) == "esp" and e.index > writes_b[0]]
    switch = esp_writes[0] if esp_writes else last + 1
    written = max(i for i in writes_b if i < switch)
    after_switch = [e for e in inside if e.index > switch]
    removal = next((e.index for e in after_switch if changes_disk(e) and region_of(e, layout) == "persist"),
                   next((e.index + 1 for e in after_switch if e.kind == "flush"), last + 1))
    later_esp = [i for i in esp_writes if i >= removal]
    grub_counts = later_esp[0] if later_esp else last + 1
    if booted is not None and grub_counts < booted <= last:
        blessing = booted
    else:
        blessing = next((i for i in later_esp if i > grub_counts), last + 1)
    bounds = [(writes_b[0], "write"), (written + 1, "slot flush"), (switch, "switch"),
              (removal, "image removal and sync"), (grub_counts, "first boot"), (blessing, "blessing")]
    names = {}
    for entry in inside:
        name = "download"
        for start, phase in bounds:
            if entry.index >= start:
                name = phase
        names[entry.index] = name
    return names


def boot_points(phases):
    """The last entry of the crash states the real boots start from: in the middle of the slot
    write, after the slot flush but before the switch reached the disk, and once the switch did."""
    in_phase = lambda *names: [i for i, phase in sorted(phases.items()) if phase in names]
    writing = in_phase("write")
    return {"mid-write": writing[len(writing) // 2],
            "slot-flushed": in_phase("download", "write", "slot flush")[-1],
            "switched": in_phase("switch")[-1]}


def plan(entries, window, phases, layout, samples, rng):
    """The crash states of the window: for each flush epoch, its end and samples within it."""
    first, last = window
    states = []
    epoch_writes, epoch = [], 0
    for entry in entries[first:last + 1]:
        if changes_disk(entry):
            epoch_writes.append(entry)
        if entry.kind != "flush" and entry.index != last:
            continue
        phase = phases[entry.index]
        states += epoch_samples(epoch_writes, epoch, phases, layout, samples, rng)
        states.append(State(tuple(e.index for e in epoch_writes), phase, epoch,
                            "everything up to entry %d" % entry.index))
        epoch_writes, epoch = [], epoch + 1
    return states


def epoch_samples(writes, epoch, phases, layout, samples, rng):
    """States between two flushes: every subset of its writes when they are few, else prefixes,
    chosen subsets and random subsets."""
    if len(writes) < 2:
        return []
    chosen = {}
    if len(writes) <= EVERY_SUBSET_UP_TO:
        for mask in range(1, (1 << len(writes)) - 1):
            kept = [bit for bit in range(len(writes)) if mask >> bit & 1]
            chosen[tuple(writes[bit] for bit in kept)] = "writes %s of the %d since the flush" % (
                ",".join(str(bit + 1) for bit in kept), len(writes))
        return epoch_states(chosen, writes, epoch, phases)
    step = max(1, len(writes) // (samples + 1))
    for cut in range(step, len(writes), step):
        chosen[tuple(writes[:cut])] = "the first %d of %d writes since the flush" % (cut, len(writes))
    regions = {region_of(e, layout) for e in writes}
    if len(regions) > 1:
        for region in sorted(regions):
            chosen[tuple(e for e in writes if region_of(e, layout) != region)] = "every write but those to " + region
        if "esp" in regions:
            chosen[tuple(e for e in writes if region_of(e, layout) == "esp")] = "only the writes to esp"
    # Half of the random subsets end at a random cut, half reach over the whole epoch, where its
    # last writes (the switch, when nothing flushed before it) are kept as often as its first.
    for sample in range(samples):
        cut = rng.randrange(1, len(writes) + 1) if sample % 2 == 0 else len(writes)
        subset = tuple(e for e in writes[:cut] if rng.random() < 0.5)
        chosen.setdefault(subset, "a random half of the first %d writes" % cut)
    return epoch_states(chosen, writes, epoch, phases)


def epoch_states(chosen, writes, epoch, phases):
    """The chosen subsets of an epoch's writes as states, but for none and all (the flushes' own)."""
    states = []
    for subset, description in chosen.items():
        if not subset or len(subset) == len(writes):
            continue
        point = subset[-1].index
        states.append(State(tuple(e.index for e in subset), phases[point], epoch, description))
    return states


def ranges(indices):
    """Indices as write-log's list: "3-7,9"."""
    parts, start, previous = [], None, None
    for index in indices:
        if start is not None and index == previous + 1:
            previous = index
            continue
        if start is not None:
            parts.append("%d-%d" % (start, previous) if previous > start else "%d" % start)
        start = previous = index
    if start is not None:
        parts.append("%d-%d" % (start, previous) if previous > start else "%d" % start)
    return ",".join(parts)


class Replayer:
    """A working copy of the disk, moved forward through the log, with states tried and undone."""

    def __init__(self, write_log, log, disk, work):
        self.write_log, self.log, self.disk = write_log, log, disk
        self.undo = os.path.join(work, "undo")

    def apply(self, indices):
        if indices:
            subprocess.run([self.write_log, "apply", self.log, self.disk, ranges(indices)], check=True)

    def try_state(self, indices, look):
        """Applies `indices`, returns look(), and puts the disk back as it was."""
        if not indices:
            return look()
        subprocess.run([self.write_log, "apply", self.log, self.disk, ranges(indices), self.undo], check=True)
        try:
            return look()
        finally:
            subprocess.run([self.write_log, "undo", self.disk, self.undo], check=True)


def run(args):
    layout = read_layout(args.layout)
    entries = read_entries(args.write_log, args.log)
    marks = read_marks(entries, args.log)
    for mark in ("update-start", args.until):
        if mark not in marks and mark != "end":
            raise SystemExit("campaign: the log holds no mark %r (marks: %s)" % (mark, sorted(marks)))
    window = (marks["update-start"], len(entries) - 1 if args.until == "end" else marks[args.until])
    phases = phase_names(entries, window, layout, marks.get("booted"))
    if args.prefix_of:
        # Every entry up to the point (write-log skips the flushes): the state a cut there leaves.
        print("0-%d" % boot_points(phases)[args.prefix_of])
        return 0
    states = plan(entries, window, phases, layout, args.samples, random.Random(args.seed))

    work = tempfile.mkdtemp(prefix="tessald-crash-", dir=args.work)
    judge = Judge(layout, args.slot_a, args.slot_b)
    try:
        disk = os.path.join(work, "disk.img")
        subprocess.run(["cp", "--sparse=always", args.disk, disk], check=True)
        replayer = Replayer(args.write_log, args.log, disk, work)
        replayer.apply([e.index for e in entries[:window[0]] if changes_disk(e)])
        # Slot A is the running root and read-only: when nothing in the window writes it, every
        # state shares its digest.
        writes_a = any(changes_disk(e) and region_of(e, layout) == "slot_a" for e in entries[window[0]:window[1] + 1])
        counted, bad_in = collections.Counter(), collections.Counter()
        bad = []
        applied_epoch = -1
        # Writes to slot B and to the boot partition on the working copy: with the writes a state
        # adds, the keys under which slot B's digest and GRUB's decision are remembered.
        applied = collections.Counter()
        for state in states:
            while applied_epoch + 1 < state.epoch:
                applied_epoch += 1
                epoch_end = [s for s in states if s.epoch == applied_epoch][-1]
                replayer.apply(list(epoch_end.entries))
                applied.update(region_of(entries[i], layout) for i in epoch_end.entries)
            own = lambda region: tuple(i for i in state.entries if region_of(entries[i], layout) == region)
            keys = {"A": None if writes_a else "as at the start", "B": (applied["slot_b"], own("slot_b"))}
            esp_key = (applied["esp"], own("esp"))
            verdict = judge.remembered(keys, esp_key) or \
                replayer.try_state(list(state.entries), lambda: judge.judge(disk, keys, esp_key))
            counted[state.phase] += 1
            if args.verbose:
                print("state: epoch %d, phase %s, %s: %s" % (state.epoch, state.phase, state.description, verdict))
            if not verdict.good:
                bad_in[state.phase] += 1
                last = state.entries[-1] if state.entries else window[0]
                bad.append("BAD write %d, flush epoch %d, phase %s (%s): %s"
                           % (last, state.epoch, state.phase, state.description, verdict))
    finally:
        judge.close()
        shutil.rmtree(work, ignore_errors=True)

    for line in bad:
        print(line)
    print("crash states checked, by phase:")
    for phase in PHASES:
        print("  %-24s %4d%s" % (phase, counted[phase], ", %d bad" % bad_in[phase] if bad_in[phase] else ""))
    print("crash states: %d checked, %d bad" % (sum(counted.values()), len(bad)))
    return 1 if bad else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--write-log", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--disk", help="the disk as it was when the record began")
    parser.add_argument("--layout", required=True)
    parser.add_argument("--slot-a")
    parser.add_argument("--slot-b")
    parser.add_argument("--until", default="blessed",
                        help='the mark that ends the window, or "end" for the end of the log')
    parser.add_argument("--samples", type=int, default=6, help="random subsets per flush epoch")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--work", default=None)
    parser.add_argument("--verbose", action="store_true", help="print every state's verdict")
    parser.add_argument("--prefix-of", choices=("mid-write", "slot-flushed", "switched"),
                        help="only print the writes of the crash state at this point (for write-log apply)")
    args = parser.parse_args(argv[1:])
    if not args.prefix_of and not (args.disk and args.slot_a and args.slot_b):
        parser.error("a campaign needs --disk, --slot-a and --slot-b")
    return run(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
