"""A whole update of the real tessald, traced at the system-call level: what the daemon and its
children really do, in the order the kernel saw it, rather than what a recording fake was asked.

Run as root with /usr/bin/python3 and strace; TESSALD_BINARY names the binary under test.
"""

import re
import signal
import unittest

from sandbox import sha256
from test_e2e import SandboxTest, log_messages

USER = "fleet"
PASSWORD = "s3cr3t-Pa55"

# One line of `strace -f -tt -y`: pid, time, then a whole call, its start or its end.
TRACE_LINE = re.compile(r"^(?P<pid>\d+)\s+\d\d:\d\d:\d\d\.\d+\s+(?P<rest>.*)$")
RESUMED = re.compile(r"^<\.\.\. (?P<name>\w+) resumed>(?P<tail>.*)$")
STARTED = re.compile(r"^(?P<name>\w+)\((?P<tail>.*)$")
FINISHED = re.compile(r"\)\s+= (?P<result>-?\d+|\?)")


class Call:
    """A system call seen in the trace: where it started and where it returned."""

    def __init__(self, pid, name, text, started):
        self.pid, self.name, self.text, self.started, self.returned, self.result = pid, name, text, started, None, None


def read_trace(text):
    """The calls in the trace, in the order they started, each with the line of its return."""
    calls, open_calls = [], {}
    for index, line in enumerate(text.splitlines()):
        match = TRACE_LINE.match(line)
        if match is None:
            continue
        pid, rest = int(match.group("pid")), match.group("rest")
        resumed = RESUMED.match(rest)
        if resumed is not None:
            call = open_calls.pop(pid, None)
            if call is not None:
                call.text += resumed.group("tail")
                finished = FINISHED.search(resumed.group("tail"))
                call.returned, call.result = index, finished and finished.group("result")
            continue
        started = STARTED.match(rest)
        if started is None:
            continue  # signals and exits
        call = Call(pid, started.group("name"), rest, index)
        calls.append(call)
        if rest.endswith("<unfinished ...>"):
            open_calls[pid] = call
        else:
            finished = FINISHED.search(rest)
            call.returned, call.result = index, finished and finished.group("result")
    return calls


class TracedUpdateEndToEnd(SandboxTest):
    def test_flushes_the_slot_before_the_switch_and_everything_before_the_restart_and_never_shows_the_password(self):
        box = self.sandbox(mount_point="/", image_login=(USER, PASSWORD))
        client = self.serve(box, wrapper=[
            "/usr/bin/strace", "-f", "-tt", "-y", "-v", "-s", "4096", "-o", "/tmp/trace",
            "-e", "trace=fsync,fdatasync,sync,syncfs,execve,reboot"])
        url = box.images.url("/image.img").replace("http://", "http://%s:%s@" % (USER, PASSWORD))

        response, error = client.call(url)

        self.assertIsNone(response)
        self.assertEqual(error[0], "UNAVAILABLE", error)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP, "the namespace's init must be ended by the restart")
        # The login worked: the image was fetched and written.
        self.assertEqual(sha256(box.path("dev", "sda3")), sha256(box.path("www/image.img")))
        self.assertEqual(box.grubenv().get("saved_entry"), "B")

        calls = read_trace(box.read("tmp/trace").decode(errors="replace"))
        # The daemon's threads: strace's own execve of the daemon comes first, and every other
        # process the daemon starts calls execve, which its threads never do.
        commands = {c.pid for c in calls[1:] if c.name == "execve"}
        daemon = {c.pid for c in calls} - commands | {calls[0].pid}
        slot_flushes = [c for c in calls if c.pid in daemon and c.name in ("fsync", "fdatasync")
                        and "</dev/sda3>" in c.text]
        switches = [c for c in calls if c.name == "execve" and re.match(r'execve\("[^"]*/grub2-set-default"', c.text)]
        syncs = [c for c in calls if c.pid in daemon and c.name == "sync"]
        restarts = [c for c in calls if c.pid in daemon and c.name == "reboot"]
        self.assertEqual(len(slot_flushes), 1, "the daemon must flush the written slot once")
        self.assertEqual(slot_flushes[0].result, "0")
        self.assertEqual(len(switches), 1, "one boot-default switch")
        self.assertLess(slot_flushes[0].returned, switches[0].started,
                        "the slot's flush must complete before grub2-set-default starts")
        self.assertEqual(len(syncs), 1)
        self.assertEqual(syncs[0].result, "0")
        self.assertGreater(syncs[0].started, switches[0].started)
        # The restart ends the namespace and the tracer with it, so its return is never seen; its
        # start is.
        self.assertEqual(len(restarts), 1, "the daemon must call reboot once")
        self.assertIn("LINUX_REBOOT_CMD_RESTART", restarts[0].text)
        self.assertLess(syncs[0].returned, restarts[0].started, "everything is flushed before the restart")

        # The password reaches the image server as a login, and nowhere else: not in a log line,
        # not on standard output, not in any command's arguments or environment.
        messages = log_messages(box.stderr())
        self.assertIn("start to update to imageURL " + url.replace(PASSWORD, "***"), messages)
        self.assertIn("rebooting", messages)
        for name, text in [("log", box.stderr()), ("standard output", box.stdout())] + \
                [("execve " + c.text[:60], c.text) for c in calls if c.name == "execve"]:
            self.assertNotIn(PASSWORD, text, name)


if __name__ == "__main__":
    unittest.main()
