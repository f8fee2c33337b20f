#!/usr/bin/env python3
"""Tests the rollout role and playbook (packaging/ansible) without machines.

Every case is an Ansible host whose tessalctl is tests/fleet/fake-tessalctl, answering a status the
case sets. The role's checks before an update and its verdict after one run for a table of states
(tests/fleet/role-cases.yml), on the local connection; then rollout.yml itself runs over hosts
reached through tests/fleet/fake-ssh, which runs Ansible's commands here: the fake tessalctl's
update stands for a restart into a new status, so the waves, the updates and where a failure (or a
machine that drops off the network) stops them can be seen. A real machine's update is left to
scripts/fleet-test.sh.

Run: python3 tests/fleet/role_test.py   (needs ansible-playbook and ssh; prints one line per check)
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ANSIBLE = os.path.join(REPO, "packaging", "ansible")
URL = "http://images.example.test/root-2.img"
SHA = "ab" * 32


def record(version, sha256=SHA):
    """A slot's record in `tessalctl status --json`: what tessald wrote there."""
    return {"version": version, "url": URL, "sha256": sha256, "key_id": "4e1d0b9a2c3f5e67" if version else None,
            "time": "2026-12-01T10:00:00Z"}


def status(running="A", default=None, last_good=None, trial=None, rolled_back=None, warning=None,
           phase="idle", errors=None, records=None):
    """A `tessalctl status --json` object, keys in tessalctl's order; "records" only when given (a
    daemon that keeps none leaves it out)."""
    daemon = None
    if not errors or "daemon" not in errors:
        daemon = {"phase": phase, "image_url": None if phase == "idle" else URL, "started_unix_ms": None,
                  "bytes_done": 0, "bytes_total": None, "running_slot": running,
                  "boot_default": default or running, "last_outcome": None}
    state = {"running": {"entry": running, "device": "/dev/sda2" if running == "A" else "/dev/sda3"} if running else None,
             "default": default or running, "last_good": last_good,
             "trial": {"entry": trial[0], "tries_left": trial[1]} if trial else None,
             "rolled_back": rolled_back, "warning": warning}
    if records is not None:
        state["records"] = {"A": records.get("A"), "B": records.get("B")}
    state.update({"daemon": daemon, "errors": errors or {}})
    return state


def words(s):
    """The same state as `tessalctl status` says it."""
    lines = ["running slot:  " + (f"{s['running']['entry']} ({s['running']['device']})" if s["running"] else "unknown"),
             "boot default:  " + (s["default"] or "none saved (GRUB's menu default)"),
             "last good:     " + (s["last_good"] or "none recorded"),
             "trial:         " + (f"{s['trial']['entry']}, {s['trial']['tries_left']} tries left" if s["trial"] else "none"),
             "rolled back:   " + (f"yes, the update to {s['rolled_back']} failed its trial" if s["rolled_back"] else "no")]
    if s["warning"]:
        lines.append("warning:       " + s["warning"])
    d = s["daemon"]
    lines.append("daemon:        " + ("unreachable" if d is None else "idle" if d["phase"] == "idle"
                                      else f"updating to {d['image_url']}, {d['phase']}"))
    return "\n".join(lines) + "\n"


# Before the update: (host, status, what tessald_running_version_command prints (used only where the
# case sets that command), extra host variables, outcome, what the outcome says). The version asked
# for is "2" unless a case says otherwise.
# Outcomes: "go" the update would start (the role says from which slot to which), "skip" the
# machine already runs the version, "fail" the machine is refused with a message.
ON_1 = {"A": record("1")}
COMMAND = {"tessald_running_version_command": "cat version"}
ROLLED_BACK = r"^not updated: slot B was rolled back from this image \(%s\) after it failed its trial; the rollout stops "
BEFORE = [
    ("ready_on_a", status("A", last_good="A", records=ON_1), "", {}, "go", r"is being updated from slot A to slot B: "
     + re.escape(URL) + r", sha256 " + SHA + r", version 2$"),
    ("ready_on_b", status("B", last_good="B", records={"B": record("1")}), "", {}, "go", r"from slot B to slot A: "),
    ("never_updated", status("A"), "", {}, "go", r"from slot A to slot B: "),
    ("on_trial", status("B", last_good="A", trial=("B", 2), records={"B": record("2")}), "", {}, "fail",
     r"^not updated: slot B is on trial and not yet blessed, and tessald refuses updates until it is\. "
     r"tessalctl status: running slot: B \(/dev/sda3\);.*; trial: B, 2 tries left;"),
    ("busy", status("A", phase="downloading"), "", {}, "fail",
     r"^not updated: tessald is busy: downloading " + re.escape(URL) + r"\. tessalctl status: .*daemon: updating to"),
    ("daemon_unreachable", status("A", errors={"daemon": "cannot connect to /run/tessald/tessald.sock"}), "", {},
     "fail", r"^not updated: tessalctl status could not read daemon\. tessalctl status: .*daemon: unreachable"),
    ("boot_state_unreadable", status(None, errors={"running": "lsblk failed"}), "", {}, "fail",
     r"^not updated: tessalctl status could not read running\. "),
    ("trial_boots_off", status("A", warning="trial boots are off: no fragment beside grubenv"), "", {}, "fail",
     r"^not updated: its trial boots are off, .*warning: trial boots are off: no fragment beside grubenv"),
    ("trial_boots_off_allowed", status("A", warning="trial boots are off: no fragment beside grubenv"), "",
     {"tessald_ignore_warning": "true"}, "go", r"from slot A to slot B: "),
    # The version a machine runs: its running slot's record, never the other slot's.
    ("at_version", status("B", last_good="B", records={"A": record("1"), "B": record("2")}), "", {}, "skip",
     r"^at_version already runs version 2 on slot B: nothing to do$"),
    ("at_version_with_epoch_0", status("B", last_good="B", records={"B": record("0:2")}), "", {}, "skip",
     r"already runs version 2 on slot B: nothing to do$"),
    ("other_slot_at_version", status("A", last_good="A", records={"A": record("1"), "B": record("2")}), "", {}, "go",
     r"from slot A to slot B: "),
    ("at_version_on_trial", status("B", last_good="A", trial=("B", 1), records={"B": record("2")}), "", {}, "fail",
     r"^not updated: slot B is on trial"),
    ("at_other_version", status("A", last_good="A", records=ON_1), "", {}, "go", r"from slot A to slot B: "),
    ("record_without_version", status("A", last_good="A", records={"A": record(None)}), "", {}, "go",
     r"from slot A to slot B: "),
    # The command, where the operator gives one, stands in only for a record that names no version.
    ("command_for_unversioned", status("B", last_good="B", records={"B": record(None)}), "2", COMMAND, "skip",
     r"already runs version 2 on slot B: nothing to do$"),
    ("command_without_records", status("B", last_good="B"), "2", COMMAND, "skip", r"already runs version 2 on slot B"),
    ("record_over_command", status("A", last_good="A", records=ON_1), "2", COMMAND, "go", r"from slot A to slot B: "),
    ("no_version_asked", status("A", records={"A": record("")}), "", {"tessald_image_version": ""}, "go",
     r"from slot A to slot B: .*, sha256 [0-9a-f]{64}$"),
    # A machine whose last update, rolled back, was this image stops the rollout until the operator
    # says otherwise; one that rolled back another image, or whose record cannot say, goes on.
    ("rolled_back_this_version", status("A", last_good="A", rolled_back="B", records={"A": record("1"), "B": record("2")}),
     "", {}, "fail", ROLLED_BACK % "version 2" + r"until you decide: -e tessald_retry_rolled_back=true tries it on this "
     r"machine again, --limit leaves the machine out\. tessalctl status: .*rolled back: yes, the update to B failed"),
    ("rolled_back_this_digest", status("A", last_good="A", rolled_back="B", records={"B": record(None, "sha256:" + SHA.upper())}),
     "", {"tessald_image_version": ""}, "fail", ROLLED_BACK % ("sha256 " + SHA)),
    ("rolled_back_retried", status("A", last_good="A", rolled_back="B", records={"A": record("1"), "B": record("2")}),
     "", {"tessald_retry_rolled_back": "true"}, "go", r"from slot A to slot B: "),
    ("rolled_back_other_image", status("A", last_good="A", rolled_back="B",
                                       records={"A": record("1"), "B": record("1.5", "cd" * 32)}), "", {}, "go",
     r"from slot A to slot B: "),
    ("rolled_back_unrecorded", status("A", last_good="A", rolled_back="B"), "", {}, "go", r"from slot A to slot B: "),
    ("password_in_url", status("A"), "", {"tessald_image_url": "https://fleet:s3cret@images.example.test/r.img"},
     "go", r": https://fleet:\*\*\*@images\.example\.test/r\.img, "),
    ("bad_digest", status("A"), "", {"tessald_image_sha256": "xyz"}, "fail", r"64 hexadecimal digits \(got \"xyz\"\)"),
    ("ftp_url", status("A"), "", {"tessald_image_url": "ftp://images.example.test/r.img"}, "fail",
     r"must be an http:// or https:// URL"),
]

# After an update from A to B: (host, status, outcome, what it says).
AFTER = [
    ("blessed", status("B", last_good="B"), "ok",
     r"^blessed updated: slot B runs version 2, blessed \(last good B\); slot A keeps the system it ran before$"),
    ("rolled_back", status("A", last_good="A", rolled_back="B"), "fail",
     r"^not updated: it came back on slot A: the update to slot B was rolled back\. tessalctl status: "
     r".*rolled back: yes, the update to B failed its trial"),
    ("back_on_a", status("A", last_good="A"), "fail", r"^not updated: it came back on slot A, not on slot B\."),
    ("still_on_trial", status("B", last_good="A", trial=("B", 1)), "fail",
     r"^not updated: slot B is still on trial 1200 s after the machine came back\. .*trial: B, 1 tries left"),
    ("not_last_good", status("B", last_good="A"), "fail", r"^not updated: slot B runs, but the last good slot is A\."),
    ("unreadable_after", status(None, errors={"environment": "grubenv: no such file"}), "fail",
     r"^not updated: tessalctl status could not read environment\."),
]


def make_case(root, host, state, running_version):
    """The case's directory: its status, its fake tessalctl, and the version it runs."""
    case = os.path.join(root, host)
    os.makedirs(case)
    with open(os.path.join(case, "status.json"), "w") as f:
        f.write(json.dumps(state, separators=(",", ":")) + "\n")
    with open(os.path.join(case, "status.txt"), "w") as f:
        f.write(words(state))
    with open(os.path.join(case, "version"), "w") as f:
        f.write(running_version + "\n")
    os.symlink(os.path.join(REPO, "tests", "fleet", "fake-tessalctl"), os.path.join(case, "tessalctl"))
    return case


def host_line(root, host, extra=None):
    """An inventory line: the local connection, the case's tessalctl and version, the rollout's image."""
    case = os.path.join(root, host)
    variables = {"ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                 "tessald_tessalctl": os.path.join(case, "tessalctl"),
                 "tessald_image_url": URL, "tessald_image_sha256": SHA, "tessald_image_version": "2"}
    variables.update(extra or {})
    if variables.get("tessald_running_version_command") == "cat version":
        variables["tessald_running_version_command"] = "cat " + os.path.join(case, "version")
    return host + " " + " ".join(f"{k}={json.dumps(v)}" for k, v in variables.items())


def run_playbook(root, inventory, playbook, *args):
    """Runs ansible-playbook; returns its exit status and output."""
    path = os.path.join(root, "inventory-" + os.path.basename(playbook))
    with open(path, "w") as f:
        f.write(inventory)
    env = dict(os.environ, ANSIBLE_ROLES_PATH=os.path.join(ANSIBLE, "roles"), ANSIBLE_NOCOLOR="1",
               ANSIBLE_CALLBACK_RESULT_FORMAT="json", ANSIBLE_CALLBACK_FORMAT_PRETTY="false",
               ANSIBLE_HOME=os.path.join(root, "ansible-home"), ANSIBLE_LOCAL_TEMP=os.path.join(root, "ansible-tmp"),
               ANSIBLE_RETRY_FILES_ENABLED="false", ANSIBLE_HOST_KEY_CHECKING="false", ANSIBLE_FORKS="10",
               ANSIBLE_PIPELINING="true")
    started = time.monotonic()
    done = subprocess.run(["ansible-playbook", "-i", path, playbook, *args], env=env, capture_output=True,
                          text=True, timeout=1200, check=False)
    print(f"  ({os.path.basename(playbook)}: {time.monotonic() - started:.0f} s)")
    return done.returncode, done.stdout + done.stderr


RESULT = re.compile(r"^(ok|changed|fatal|skipping|failed): \[([^\]]+)\](?:: [A-Z!]+)?(?: => (\{.*\}))?$")


def results(output):
    """Per play run (each of a serial play's waves is one), each host's results: [(status, result)]."""
    plays = []
    for line in output.splitlines():
        if line.startswith("PLAY ["):
            plays.append({})
            continue
        match = RESULT.match(line)
        if match and plays:
            plays[-1].setdefault(match.group(2), []).append((match.group(1), json.loads(match.group(3) or "{}")))
    return plays


failures = 0


def check(what, ok, detail=""):
    global failures
    print(("PASS  " if ok else "FAIL  ") + what)
    if not ok:
        failures += 1
        if detail:
            print("      " + detail.replace("\n", "\n      "))


def outcome_of(host_results):
    """What a host's run came to: ("fail", the message of its last failure: one before it was
    ignored), or ("done", [messages of its debug tasks])."""
    failures_seen = [result.get("msg", "") for state, result in host_results if state in ("fatal", "failed")]
    if failures_seen:
        return "fail", failures_seen[-1]
    return "done", [r["msg"] for s, r in host_results if s == "ok" and "msg" in r]


def judge(host, host_results, outcome, pattern):
    """Checks one case's outcome and message."""
    got, said = outcome_of(host_results)
    if outcome == "fail":
        check(f"{host}: fails, saying /{pattern}/", got == "fail" and re.search(pattern, said) is not None, str(said))
        return
    messages = said if got == "done" else []
    if outcome == "go":
        ok = any(re.search(pattern, m) for m in messages) and not any("already runs" in m for m in messages)
    elif outcome == "skip":
        ok = any(re.search(pattern, m) for m in messages) and not any("is being updated" in m for m in messages)
    else:
        ok = any(re.search(pattern, m) for m in messages)
    check(f"{host}: {outcome}, saying /{pattern}/", ok, str(said))


def role_cases(root):
    lines = ["[before]"]
    for host, state, version, extra, _, _ in BEFORE:
        make_case(root, host, state, version)
        lines.append(host_line(root, host, extra))
    lines.append("[after]")
    for host, state, _, _ in AFTER:
        make_case(root, host, state, "2")
        lines.append(host_line(root, host, {"tessald_from": "A", "tessald_to": "B"}))
    status_code, output = run_playbook(root, "\n".join(lines) + "\n", os.path.join(REPO, "tests", "fleet", "role-cases.yml"))
    plays = results(output)
    merged = {}
    for play in plays:
        for host, host_results in play.items():
            merged.setdefault(host, []).extend(host_results)
    check("the role's cases ran (ansible-playbook exits 2: some cases fail)", status_code == 2 and len(plays) == 2, output[-3000:])
    print("Before the update:")
    for host, _, _, _, outcome, pattern in BEFORE:
        judge(host, merged.get(host, []), outcome, pattern)
    print("After the update from A to B:")
    for host, _, outcome, pattern in AFTER:
        judge(host, merged.get(host, []), outcome, pattern)
    # Whatever the case, the role asked tessalctl for its status and nothing else.
    calls = set()
    for host in [case[0] for case in BEFORE + AFTER]:
        path = os.path.join(root, host, "calls")
        if os.path.exists(path):
            with open(path) as f:
                calls.update(f.read().splitlines())
    check("the checks and the verdict call only tessalctl status", calls <= {"status --json", "status"}, str(calls))


# A machine of the rollouts below that runs version 2, blessed on slot B: where an update leaves them.
BLESSED_ON_B = status("B", last_good="B", records={"A": record("1"), "B": record("2")})
ON_A = status("A", last_good="A", records=ON_1)
UPDATE_CALL = f"update {URL} --sha256 {SHA} --version 2 --no-progress --timeout 3600"


def machine(host, state, after=BLESSED_ON_B, drop=None):
    """A machine of a rollout: its status, its status once an update restarted it, and the call after
    which it drops off the network (see fake-tessalctl); state None: one that cannot be reached at all."""
    return host, state, after, drop


def rollout(root, name, machines, *args):
    """Runs rollout.yml over MACHINES, in a group of their own. Each is reached "over SSH" through the
    fake ssh of its case, so that the role's update runs: the fake tessalctl's update stands for a
    restart into the status given as after."""
    lines = [f"[{name}]"]
    for host, state, after, drop in machines:
        if state is None:
            # A machine that cannot be reached: nothing listens on port 1 of the loopback.
            lines.append(host_line(root, host, {"ansible_connection": "ssh", "ansible_host": "127.0.0.1", "ansible_port": 1,
                                                "ansible_user": "nobody",
                                                "ansible_ssh_common_args": "-F /dev/null -o ConnectTimeout=5"}))
            continue
        case = make_case(root, host, state, "")
        with open(os.path.join(case, "status-after.json"), "w") as f:
            f.write(json.dumps(after, separators=(",", ":")) + "\n")
        with open(os.path.join(case, "status-after.txt"), "w") as f:
            f.write(words(after))
        with open(os.path.join(case, "boot_id"), "w") as f:
            f.write("booted-before-the-update\n")
        if drop:
            with open(os.path.join(case, "drop"), "w") as f:
                f.write(drop + "\n")
        os.symlink(os.path.join(REPO, "tests", "fleet", "fake-ssh"), os.path.join(case, "ssh"))
        lines.append(host_line(root, host, {"ansible_connection": "ssh", "ansible_host": "127.0.0.1",
                                            "ansible_user": "root", "ansible_ssh_executable": os.path.join(case, "ssh"),
                                            "tessald_settle_timeout": 120}))
    return run_playbook(root, "\n".join(lines) + "\n", os.path.join(ANSIBLE, "rollout.yml"), "-e", "tessald_hosts=" + name, *args)


def waves(plays):
    """The machines of each wave of the update (the plays after the first look at every machine)."""
    return [sorted(play) for play in plays[1:]]


def calls(root, host):
    path = os.path.join(root, host, "calls")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def only_looked_at(root, *hosts):
    """The machines were asked for their status once, by the first look, and nothing else."""
    return all(calls(root, host) == ["status --json"] for host in hosts)


def said(plays, host, pattern):
    """Some message of HOST's, in any play, matches PATTERN."""
    outcome = outcome_of([r for play in plays for r in play.get(host, [])])
    messages = [outcome[1]] if outcome[0] == "fail" else outcome[1]
    return any(re.search(pattern, m) for m in messages)


def blessed(host):
    return rf"^{host} updated: slot B runs version 2, blessed \(last good B\); slot A keeps the system it ran before$"


def rollouts(root):
    print("rollout.yml:")
    done = [machine(f"s{i}", BLESSED_ON_B) for i in range(1, 6)]
    status_code, output = rollout(root, "current", done)
    plays = results(output)
    check("five machines already on version 2: exit 0, each says so, no wave runs and nothing is updated",
          status_code == 0 and waves(plays) == [[]] and
          all(said(plays, f"s{i}", rf"^s{i} already runs version 2 on slot B: nothing to do$") for i in range(1, 6)) and
          only_looked_at(root, *(f"s{i}" for i in range(1, 6))), output[-3000:])

    refused = [machine("r1", BLESSED_ON_B), machine("r2", status("B", last_good="A", trial=("B", 2))),
               machine("r3", ON_A), machine("r4", ON_A), machine("r5", ON_A)]
    status_code, output = rollout(root, "refused", refused)
    plays = results(output)
    check("the machine already done is left out; a machine on trial, first of the waves, stops the rollout there",
          status_code == 2 and waves(plays) == [["r2"]] and outcome_of(plays[1]["r2"])[0] == "fail", output[-3000:])
    check("the machines of later waves were only looked at", only_looked_at(root, "r3", "r4", "r5"))

    # Waves of two: the machine that fails shares its wave with one that goes on, which alone would
    # not stop the waves after it; that one ends with the step it is in (a failure stops the whole
    # wave at the end of the task it happens in).
    unreachable = [machine("u1", None), machine("u2", ON_A), machine("u3", ON_A), machine("u4", ON_A)]
    status_code, output = rollout(root, "unreachable", unreachable, "-e", '{"tessald_waves": [2]}')
    plays = results(output)
    check("a machine that cannot be reached fails, and stops the rollout",
          status_code == 2 and waves(plays) == [["u1", "u2"]] and
          said(plays, "u1", r"^not updated: it cannot be reached: .*Connection refused") and UPDATE_CALL not in calls(root, "u2"),
          output[-3000:])
    check("and the next wave was only looked at", only_looked_at(root, "u3", "u4"))

    dropped = [machine("d1", ON_A, drop="status --json 2"), machine("d2", ON_A), machine("d3", ON_A), machine("d4", ON_A)]
    status_code, output = rollout(root, "dropped", dropped, "-e", '{"tessald_waves": [2]}')
    plays = results(output)
    check("a machine that drops off the network as its update starts fails, and stops the rollout "
          "(the other machine of its wave was updated, in the same step)",
          status_code == 2 and waves(plays) == [["d1", "d2"]] and
          said(plays, "d1", r"^not updated: it cannot be reached during the update: .*Connection refused") and
          UPDATE_CALL not in calls(root, "d1") and UPDATE_CALL in calls(root, "d2"), output[-3000:])
    check("and the next wave was only looked at", only_looked_at(root, "d3", "d4"))

    rolled_back = status("A", last_good="A", rolled_back="B", records={"A": record("1"), "B": record("2")})
    # Its calls: the first look, the check, the update's wait for the trial to end, the verdict's
    # read; then it drops, before the verdict's status in words.
    late = [machine("v1", ON_A, after=rolled_back, drop="status --json 4"), machine("v2", ON_A), machine("v3", ON_A),
            machine("v4", ON_A)]
    status_code, output = rollout(root, "late", late, "-e", '{"tessald_waves": [2]}')
    plays = results(output)
    check("a machine that drops off the network while its update is judged fails with the verdict, and stops the rollout",
          status_code == 2 and waves(plays) == [["v1", "v2"]] and
          said(plays, "v1", r"^not updated: it came back on slot A: the update to slot B was rolled back\. tessalctl status: $"),
          output[-3000:])
    check("and the next wave was only looked at", only_looked_at(root, "v3", "v4"))

    # The run again after a failure: k1 took the update, k2 rolled it back.
    rerun = [machine("k1", BLESSED_ON_B), machine("k2", rolled_back)] + [machine(f"k{i}", ON_A) for i in range(3, 7)]
    status_code, output = rollout(root, "rerun", rerun)
    plays = results(output)
    check("run again, a machine that rolled this version back stops the rollout before any machine is updated",
          status_code == 2 and len(plays) == 1 and
          said(plays, "k2", r"^not updated: slot B was rolled back from this image \(version 2\)") and
          calls(root, "k2") == ["status --json", "status"] and only_looked_at(root, "k1", *(f"k{i}" for i in range(3, 7))),
          output[-3000:])

    retried = [machine("c1", BLESSED_ON_B), machine("c2", rolled_back)] + [machine(f"c{i}", ON_A) for i in range(3, 7)]
    status_code, output = rollout(root, "retried", retried, "-e", "tessald_retry_rolled_back=true")
    plays = results(output)
    check("told to retry it, the rollout starts again with one machine that takes the update: waves of 1, 25 % "
          "of the five that need it (1) and the rest (3); the machine already done is left out",
          status_code == 0 and waves(plays) == [["c2"], ["c3"], ["c4", "c5", "c6"]] and only_looked_at(root, "c1"),
          output[-3000:])
    check("each machine of the waves was updated once, to the version asked for, and blessed",
          all(calls(root, f"c{i}").count(UPDATE_CALL) == 1 and said(plays, f"c{i}", blessed(f"c{i}")) for i in range(2, 7)),
          str({f"c{i}": calls(root, f"c{i}") for i in range(2, 7)}))

    status_code, output = subprocess.run(["ansible-playbook", "--syntax-check", "-i", "localhost,",
                                          os.path.join(ANSIBLE, "rollout.yml")], capture_output=True, text=True,
                                         timeout=120, check=False, env=dict(os.environ, ANSIBLE_HOME=os.path.join(root, "ansible-home"))).returncode, ""
    check("ansible-playbook --syntax-check accepts rollout.yml", status_code == 0)


def main():
    with tempfile.TemporaryDirectory(prefix="tessald-role-test.") as root:
        for name, run in (("cases", role_cases), ("rollouts", rollouts)):
            os.makedirs(os.path.join(root, name))
            run(os.path.join(root, name))
    if failures:
        print(f"role test: {failures} check(s) failed")
        return 1
    print("role test: every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
