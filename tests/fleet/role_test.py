#!/usr/bin/env python3
"""Tests the rollout role and playbook (packaging/ansible) without machines.

Every case is an Ansible host on the local connection whose tessalctl is tests/fleet/fake-tessalctl,
answering a status the case sets. The role's checks before an update and its verdict after one run
for a table of states (tests/fleet/role-cases.yml); then rollout.yml itself runs over hosts that
refuse or skip the update, to see its waves and where a failure stops it. The update itself (which
needs a machine that restarts) is left to scripts/fleet-test.sh.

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


def status(running="A", default=None, last_good=None, trial=None, rolled_back=None, warning=None,
           phase="idle", errors=None):
    """A `tessalctl status --json` object, keys in tessalctl's order."""
    daemon = None
    if not errors or "daemon" not in errors:
        daemon = {"phase": phase, "image_url": None if phase == "idle" else URL, "started_unix_ms": None,
                  "bytes_done": 0, "bytes_total": None, "running_slot": running,
                  "boot_default": default or running, "last_outcome": None}
    return {"running": {"entry": running, "device": "/dev/sda2" if running == "A" else "/dev/sda3"} if running else None,
            "default": default or running, "last_good": last_good,
            "trial": {"entry": trial[0], "tries_left": trial[1]} if trial else None,
            "rolled_back": rolled_back, "warning": warning, "daemon": daemon, "errors": errors or {}}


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


# Before the update: (host, status, the version it runs, extra host variables, outcome, what the
# outcome says).
# Outcomes: "go" the update would start (the role says from which slot to which), "skip" the
# machine already runs the version, "fail" the machine is refused with a message.
BEFORE = [
    ("ready_on_a", status("A", last_good="A"), "1", {}, "go", r"is being updated from slot A to slot B: "
     + re.escape(URL) + r", sha256 " + SHA + r", version 2$"),
    ("ready_on_b", status("B", last_good="B"), "1", {}, "go", r"from slot B to slot A: "),
    ("never_updated", status("A"), "1", {}, "go", r"from slot A to slot B: "),
    ("on_trial", status("B", last_good="A", trial=("B", 2)), "2", {}, "fail",
     r"^not updated: slot B is on trial and not yet blessed, and tessald refuses updates until it is\. "
     r"tessalctl status: running slot: B \(/dev/sda3\);.*; trial: B, 2 tries left;"),
    ("busy", status("A", phase="downloading"), "1", {}, "fail",
     r"^not updated: tessald is busy: downloading " + re.escape(URL) + r"\. tessalctl status: .*daemon: updating to"),
    ("daemon_unreachable", status("A", errors={"daemon": "cannot connect to /run/tessald/tessald.sock"}), "1", {},
     "fail", r"^not updated: tessalctl status could not read daemon\. tessalctl status: .*daemon: unreachable"),
    ("boot_state_unreadable", status(None, errors={"running": "lsblk failed"}), "1", {}, "fail",
     r"^not updated: tessalctl status could not read running\. "),
    ("trial_boots_off", status("A", warning="trial boots are off: no fragment beside grubenv"), "1", {}, "fail",
     r"^not updated: its trial boots are off, .*warning: trial boots are off: no fragment beside grubenv"),
    ("trial_boots_off_allowed", status("A", warning="trial boots are off: no fragment beside grubenv"), "1",
     {"tessald_ignore_warning": "true"}, "go", r"from slot A to slot B: "),
    ("at_version", status("B", last_good="B"), "2", {}, "skip",
     r"^at_version already runs version 2 on slot B: nothing to do$"),
    ("at_version_on_trial", status("B", last_good="A", trial=("B", 1)), "2", {}, "fail",
     r"^not updated: slot B is on trial"),
    ("at_other_version", status("A", last_good="A"), "1", {}, "go", r"from slot A to slot B: "),
    ("no_version_asked", status("A"), "2", {"tessald_image_version": ""}, "go",
     r"from slot A to slot B: .*, sha256 [0-9a-f]{64}$"),
    ("password_in_url", status("A"), "1", {"tessald_image_url": "https://fleet:s3cret@images.example.test/r.img"},
     "go", r": https://fleet:\*\*\*@images\.example\.test/r\.img, "),
    ("bad_digest", status("A"), "1", {"tessald_image_sha256": "xyz"}, "fail", r"64 hexadecimal digits \(got \"xyz\"\)"),
    ("ftp_url", status("A"), "1", {"tessald_image_url": "ftp://images.example.test/r.img"}, "fail",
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
                 "tessald_running_version_command": "cat " + os.path.join(case, "version"),
                 "tessald_image_url": URL, "tessald_image_sha256": SHA, "tessald_image_version": "2"}
    variables.update(extra or {})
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
                          text=True, timeout=300, check=False)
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


def rollout(root, name, hosts, *args):
    """Runs rollout.yml over HOSTS ((host, status, running version) each, in a group of their own)."""
    lines = [f"[{name}]"]
    for host, state, version in hosts:
        if state is None:
            # A machine that cannot be reached: nothing listens on port 1 of the loopback.
            lines.append(host_line(root, host, {"ansible_connection": "ssh", "ansible_host": "127.0.0.1", "ansible_port": 1,
                                                "ansible_user": "nobody",
                                                "ansible_ssh_common_args": "-F /dev/null -o ConnectTimeout=5"}))
            continue
        make_case(root, host, state, version)
        lines.append(host_line(root, host))
    return run_playbook(root, "\n".join(lines) + "\n", os.path.join(ANSIBLE, "rollout.yml"), "-e", "tessald_hosts=" + name, *args)


def waves(plays):
    return [sorted(play) for play in plays]


def touched(root, host):
    return os.path.exists(os.path.join(root, host, "calls"))


def rollouts(root):
    print("rollout.yml:")
    done = [(f"s{i}", status("B", last_good="B"), "2") for i in range(1, 6)]
    status_code, output = rollout(root, "current", done)
    check("five machines already current: exit 0, waves of 1, 25 % (1) and the rest (3)",
          status_code == 0 and waves(results(output)) == [["s1"], ["s2"], ["s3", "s4", "s5"]], output[-3000:])

    sized = [(f"z{i}", status("B", last_good="B"), "2") for i in range(1, 6)]
    status_code, output = rollout(root, "sized", sized, "-e", '{"tessald_waves": [2, "50%"]}')
    check("tessald_waves [2, \"50%\"]: waves of 2, 2 and 1",
          status_code == 0 and waves(results(output)) == [["z1", "z2"], ["z3", "z4"], ["z5"]], output[-3000:])

    refused = [("r1", status("B", last_good="B"), "2"), ("r2", status("B", last_good="A", trial=("B", 2)), "1"),
               ("r3", status("A", last_good="A"), "1"), ("r4", status("A", last_good="A"), "1"),
               ("r5", status("A", last_good="A"), "1")]
    status_code, output = rollout(root, "refused", refused)
    plays = results(output)
    check("a machine on trial in the second wave stops the rollout there: exit 2, two waves",
          status_code == 2 and waves(plays) == [["r1"], ["r2"]] and outcome_of(plays[1]["r2"])[0] == "fail", output[-3000:])
    check("the machines of later waves were never asked anything", not any(touched(root, h) for h in ("r3", "r4", "r5")))

    unreachable = [("u1", None, None), ("u2", status("B", last_good="B"), "2"), ("u3", status("A", last_good="A"), "1"),
                   ("u4", status("A", last_good="A"), "1")]
    status_code, output = rollout(root, "unreachable", unreachable, "-e", '{"tessald_waves": [2]}')
    plays = results(output)
    check("a machine that cannot be reached fails, and stops the rollout though the rest of its wave passed",
          status_code == 2 and waves(plays) == [["u1", "u2"]] and
          re.search(r"^not updated: it cannot be reached: .*Connection refused", outcome_of(plays[0]["u1"])[1]) is not None,
          output[-3000:])
    check("and the next wave was never asked anything", not touched(root, "u3") and not touched(root, "u4"))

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
