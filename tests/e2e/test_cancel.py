"""Cancelling an update with tessalctl against the real daemon in its sandbox (see sandbox.py):
while the download helper runs, while dd writes the slot (a fake dd that starts a child of its
own), with nothing running, twice, and once the boot switch has started; and Ctrl-C on
`tessalctl update`, which leaves the update running. Verifying takes no measurable time here; the
unit tests hold the update there (cmd/agent/server/cancel_test.cpp).

Run as root with /usr/bin/python3; TESSALCTL_BINARY and TESSALD_BINARY name the binaries under test.
"""

import os
import re
import shutil
import signal
import subprocess
import unittest

from sandbox import GRUB_WRAPPER, Sandbox, StatusWatcher, wait_until
from test_tessalctl import tessalctl, tessalctl_binary

# About 48 s for the whole image: the download is still running whenever the test acts.
SLOW = 64 * 1024

# A dd that writes a little of the image, starts a child that sleeps, leaves both pids in /tmp
# and waits for it.
HOLDING_DD = r"""#!/bin/sh
for a; do case "$a" in of=*) out="${a#of=}";; esac; done
printf 'partly written' > "$out"
sleep 300 &
echo $! > /tmp/dd.child
echo $$ > /tmp/dd.pid
wait
"""

# The boot-default switch, held at its start until the test creates /tmp/switch.go (a minute at
# most), then the sandbox's usual wrapper.
HELD_SWITCH = r"""#!/bin/sh
touch /tmp/switch.held
i=0
while [ ! -e /tmp/switch.go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
""" + GRUB_WRAPPER.split("\n", 1)[1]

CANCELLED_BY = re.compile(r"update cancelled by uid 0 pid (\d+)")


class CancelTest(unittest.TestCase):
    def serve(self, **options):
        box = Sandbox(**options)
        self.addCleanup(box.close)
        # tessalctl inside the sandbox too, so that a cancel can come from its own PID namespace.
        shutil.copy2(tessalctl_binary(), box.path("bin/tessalctl"))
        box.start()
        self.assertTrue(box.wait_for_socket(), "daemon did not start serving:\n" + box.stderr())
        return box

    def watch(self, box):
        watcher = StatusWatcher(box.socket_path)
        self.addCleanup(watcher.close)
        return watcher

    def update(self, box, url):
        """tessalctl update on its own, its streams collected."""
        process = subprocess.Popen([tessalctl_binary(), "update", url, "--socket", box.socket_path, "--no-progress"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: process.poll() is None and (process.kill() or process.wait()))
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.stderr.close)
        return process

    def cancel_inside(self, box):
        """tessalctl cancel run in the sandbox's namespaces, on the daemon's own socket path."""
        done = subprocess.run(box.inside(["/opt/tessald/bin/tessalctl", "cancel"]), capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr

    def helpers(self, box):
        """The download helpers running in the sandbox, by pid inside."""
        found = []
        for inside, (host, state) in box.processes().items():
            try:
                with open("/proc/%d/comm" % host) as file:
                    if file.read().strip() == "tessald-fetch" and state != "Z":
                        found.append(inside)
            except OSError:
                pass
        return found

    def status(self, box):
        """tessalctl status on the sandbox's socket, its boot environment read from the sandbox."""
        command = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   'mount --bind "$1" /boot && shift && exec "$@"', "sh", box.path("boot"),
                   tessalctl_binary(), "status", "--socket", box.socket_path]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        return done.stdout

    def test_ctrl_c_leaves_the_download_running_and_cancel_stops_it(self):
        box = self.serve(image_rate=SLOW)
        watcher = self.watch(box)
        url = box.images.url("/image.img")
        update = self.update(box, url)
        started = watcher.wait_for(lambda s: watcher.phase_name(s) == "DOWNLOADING" and s.bytes_done > 0)
        self.assertIsNotNone(started, "the download never got going")

        # Ctrl-C: tessalctl leaves, saying how to stop the update, which goes on.
        update.send_signal(signal.SIGINT)
        out, err = update.communicate(timeout=30)
        self.assertEqual((update.returncode, out), (130, ""), err)
        self.assertEqual(err, 'tessalctl: interrupted; the update to %s goes on in the daemon: "tessalctl cancel" '
                              'stops it, "tessalctl watch" follows it\n' % url)
        went_on = watcher.wait_for(lambda s: watcher.phase_name(s) == "DOWNLOADING"
                                   and s.bytes_done > started.bytes_done + 2 * 64 * 1024)
        self.assertIsNotNone(went_on, "the download stopped with its caller")
        self.assertEqual(len(self.helpers(box)), 1)

        code, out, err = self.cancel_inside(box)
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out, "tessalctl: cancelled the update to %s while downloading; the image is removed and the "
                              "boot default unchanged\n" % url)
        # Answered once it had stopped: the helper gone, the image removed, nothing switched.
        self.assertEqual(self.helpers(box), [])
        self.assertFalse(box.exists("persist/update.img"))
        self.assertEqual(box.grubenv().get("saved_entry"), "A")
        self.assertEqual(box.read("dev/sda3"), b"old slot B contents\n")
        ended = watcher.wait_for(lambda s: watcher.phase_name(s) == "IDLE" and s.HasField("last_outcome"))
        self.assertIsNotNone(ended)
        self.assertEqual(ended.last_outcome.code, 1)
        by = CANCELLED_BY.fullmatch(ended.last_outcome.status)
        self.assertIsNotNone(by, ended.last_outcome.status)
        self.assertNotEqual(by.group(1), "0", "the canceller shares the daemon's PID namespace: its pid is known")
        self.assertRegex(self.status(box), r"\nlast update:   cancelled at [^:]+:\d\d:\d\d UTC: %s \(%s\)\n$"
                         % (re.escape(ended.last_outcome.status), re.escape(url)))
        self.assertIn("update to %s cancelled by uid 0 pid %s: stopping it" % (url, by.group(1)), box.stderr())

        # A second cancel finds nothing to stop.
        code, out, err = self.cancel_inside(box)
        self.assertEqual((code, out, err), (8, "", "tessalctl: nothing to cancel: no update is running\n"))

    def test_cancel_while_writing_kills_dd_and_its_child(self):
        box = self.serve()
        box.write("bin/dd", HOLDING_DD.encode(), mode=0o755)
        url = box.images.url("/image.img")
        update = self.update(box, url)
        self.assertTrue(wait_until(lambda: box.exists("tmp/dd.pid") and box.exists("tmp/dd.child"), timeout=30),
                        "dd never held:\n" + box.stderr())
        dd, child = (int(box.read("tmp/" + name).decode()) for name in ("dd.pid", "dd.child"))
        self.assertTrue(box.running(dd) and box.running(child))

        # From the host, by its socket path: outside the daemon's PID namespace its pid reads 0.
        code, out, err = tessalctl("cancel", "--socket", box.socket_path)
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out, "tessalctl: cancelled the update to %s while writing; the image is removed and the "
                              "boot default unchanged\n" % url)
        self.assertFalse(box.running(dd), "dd survived the cancel")
        self.assertFalse(box.running(child), "dd's child survived the cancel")
        self.assertFalse(box.exists("persist/update.img"))
        self.assertEqual(box.grubenv().get("saved_entry"), "A")

        out, err = update.communicate(timeout=30)
        self.assertEqual((update.returncode, out), (7, ""), err)
        self.assertEqual(err, "tessalctl: update to %s stopped: update cancelled by uid 0 pid 0; the boot default is "
                              "unchanged\n" % url)
        # The daemon takes the next update as ever.
        os.remove(box.path("bin/dd"))
        code, _, err = tessalctl("update", url, "--socket", box.socket_path)
        self.assertEqual(code, 0, err)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP)
        self.assertEqual(box.grubenv().get("saved_entry"), "B")

    def test_nothing_running_and_too_late_are_refused_with_their_codes(self):
        box = self.serve()
        code, out, err = tessalctl("cancel", "--socket", box.socket_path)
        self.assertEqual((code, out, err), (8, "", "tessalctl: nothing to cancel: no update is running\n"))

        box.write("bin/grub2-set-default", HELD_SWITCH.encode(), mode=0o755)
        url = box.images.url("/image.img")
        update = self.update(box, url)
        self.assertTrue(wait_until(lambda: box.exists("tmp/switch.held"), timeout=30),
                        "the switch never started:\n" + box.stderr())
        code, out, err = tessalctl("cancel", "--socket", box.socket_path)
        self.assertEqual((code, out, err),
                         (9, "", "tessalctl: too late to cancel: the boot switch has started, and the update goes on\n"))
        box.write("tmp/switch.go", b"")
        out, err = update.communicate(timeout=60)
        self.assertEqual((update.returncode, out), (0, ""), err)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP)
        self.assertEqual(box.grubenv().get("saved_entry"), "B")
        self.assertEqual(box.read("dev/sda3"), box.read("www/image.img"))

    def test_bad_usage_and_an_unreachable_socket(self):
        cases = [
            (["cancel", "http://h/a.img"], 2, "tessalctl: cancel takes only --socket PATH, not http://h/a.img\n"
                                              "Usage: tessalctl cancel [--socket PATH]\n"),
            (["cancel", "--socket", "/nonexistent/tessald.sock"], 3,
             "tessalctl: cannot connect to /nonexistent/tessald.sock: no such socket; the daemon must be running "
             "(systemctl status tessald), and the caller root\n"),
        ]
        for args, want_code, want_err in cases:
            with self.subTest(args=args):
                code, out, err = tessalctl(*args)
                self.assertEqual((code, out, err), (want_code, "", want_err))


if __name__ == "__main__":
    unittest.main()
