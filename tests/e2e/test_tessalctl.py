"""tessalctl as an administrator calls it: the real binary against the real daemon in its sandbox
(see sandbox.py), and against local servers that misbehave.

Run as root with /usr/bin/python3; TESSALCTL_BINARY and TESSALD_BINARY name the binaries under test.
"""

import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from sandbox import REPO, Sandbox, sha256

NOBODY = 65534
REACH_HINT = "; the daemon must be running (systemctl status tessald), and the caller root"
MEBIBYTE = 1 << 20

# A dd that fails after printing a mebibyte, which the daemon's message quotes whole.
LOUD_FAILING_DD = r"""#!/bin/sh
yes x | tr -d '\n' | head -c %d
exit 1
""" % MEBIBYTE


def tessalctl_binary():
    return os.environ.get("TESSALCTL_BINARY", os.path.join(REPO, "build", "cmd", "tessalctl", "tessalctl"))


def tessalctl(*args, user=None, timeout=120, raw=False):
    """Runs tessalctl; returns (exit status, stdout, stderr), the streams as bytes when `raw`."""
    command = [tessalctl_binary(), *args]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    done = subprocess.run(command, capture_output=True, text=not raw, timeout=timeout, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


class SilentServer:
    """Listens on 127.0.0.1 or a Unix socket; accepts (or not) and then does `mode` with each
    connection, never answering: "hold" keeps it open reading, "close" closes it at once, "garbage"
    writes an HTTP/1.1 answer (`answer`, or a 400). It stops itself after `lifetime` seconds at most."""

    def __init__(self, family, address, mode="hold", accept=True, lifetime=60,
                 answer=b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind(address)
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.mode, self.accept, self.answer, self.deadline = mode, accept, answer, time.monotonic() + lifetime
        self.connected = threading.Event()
        self.stopping = threading.Event()
        self.conns = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.accept and not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connected.set()
            if self.mode == "close":
                conn.close()
                continue
            if self.mode == "garbage":
                conn.sendall(self.answer)
            self.conns.append(conn)
        self.stopping.wait(max(0.0, self.deadline - time.monotonic()))

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        for conn in self.conns:
            conn.close()
        self.sock.close()


class WithDaemon(unittest.TestCase):
    def sandbox(self, **options):
        box = Sandbox(**options)
        self.addCleanup(box.close)
        return box

    def serve(self, box):
        box.start()
        self.assertTrue(box.wait_for_socket(), "daemon did not start serving:\n" + box.stderr())

    def test_a_successful_update_ends_with_the_restart(self):
        box = self.sandbox(mount_point="/")
        self.serve(box)
        url = box.images.url("/image.img")

        code, out, err = tessalctl("update", url, "--socket", box.socket_path, "--version", "9.9")

        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(err, "tessalctl: update to %s accepted; the daemon closed the connection as the machine "
                              "restarts\n" % url)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP, "the restart must end the sandbox")
        self.assertEqual(box.grubenv().get("saved_entry"), "B")
        self.assertEqual(box.read("dev/sda3"), box.read("www/image.img"))

    def test_failures_come_back_with_the_daemons_message_and_no_password(self):
        box = self.sandbox()
        self.serve(box)
        port = box.images.port
        cases = [
            ("http://admin:s3cret@127.0.0.1:%d/missing.img" % port, 1,
             'tessalctl: update failed: Get "http://admin:***@127.0.0.1:%d/missing.img": '
             "unexpected HTTP status 404 File not found\n" % port),
            ("ftp://admin:s3cret@127.0.0.1/x.img", 1, None),
        ]
        for url, expected_code, expected_line in cases:
            with self.subTest(url=url):
                code, out, err = tessalctl("update", url, "--socket", box.socket_path)
                self.assertEqual(code, expected_code, err)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("tessalctl: update failed: "), err)
                self.assertEqual(err.count("\n"), 1, err)
                if expected_line is not None:
                    self.assertEqual(err, expected_line)
                self.assertNotIn("s3cret", err)
        # The daemon is still serving: a failed update leaves the machine running.
        self.assertIsNone(box.process.poll())

    def test_an_image_digest_decides_whether_the_image_is_installed(self):
        box = self.sandbox(mount_point="/")
        self.serve(box)
        url = "http://admin:s3cret@127.0.0.1:%d/image.img" % box.images.port
        shown = url.replace("s3cret", "***")
        good = sha256(box.path("www/image.img"))
        wrong = "0" * 64
        cases = [
            (wrong, "tessalctl: update failed: image digest mismatch: want sha256:%s, got sha256:%s\n" % (wrong, good)),
            ("ABC", 'tessalctl: update failed: invalid image digest "ABC": want 64 hexadecimal digits\n'),
        ]
        for digest, expected in cases:
            with self.subTest(digest=digest):
                code, out, err = tessalctl("update", url, "--sha256", digest, "--socket", box.socket_path)
                self.assertEqual((code, out, err), (1, "", expected))
                self.assertFalse(box.exists("persist/update.img"), "the refused image was kept")
                self.assertEqual(box.read("dev/sda3"), b"old slot B contents\n")
                self.assertEqual(box.grubenv().get("saved_entry"), "A")
                self.assertFalse(box.exists("tmp/lsblk.calls"), "a command ran for a refused image")
        self.assertIn("start to update to imageURL %s#sha256=%s" % (shown, wrong), box.stderr())
        self.assertNotIn("s3cret", box.stderr())

        code, out, err = tessalctl("update", url, "--sha256", good.upper(), "--socket", box.socket_path)

        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP, "the restart must end the sandbox")
        self.assertEqual(box.read("dev/sda3"), box.read("www/image.img"))
        self.assertEqual(box.grubenv().get("saved_entry"), "B")

    def test_a_failure_message_of_a_mebibyte_is_printed_whole(self):
        box = self.sandbox(mount_point="/")
        box.write("bin/dd", LOUD_FAILING_DD.encode(), mode=0o755)
        self.serve(box)

        code, out, err = tessalctl("update", box.images.url("/image.img"), "--socket", box.socket_path)

        self.assertEqual((code, out), (1, ""), err[:300])
        expected = ("tessalctl: update failed: fail to run command:dd [if=/persist/update.img of=/dev/sda3 bs=8M] out:"
                    + "x" * MEBIBYTE + " err:exit status 1\n")
        self.assertTrue(err == expected, "%d bytes: %r ... %r" % (len(err), err[:200], err[-100:]))
        self.assertIsNone(box.process.poll())

    def test_text_from_outside_reaches_the_terminal_escaped_on_one_line(self):
        # A server's reason that would retitle and clear the terminal, and a command's output
        # with line breaks, as the daemon quotes them in its messages.
        box = self.sandbox(mount_point="/")
        box.write("bin/dd", b"#!/bin/sh\nprintf 'line one\\nline two\\n'\nexit 1\n", mode=0o755)
        self.serve(box)
        hostile = SilentServer(socket.AF_INET, ("127.0.0.1", 0), mode="garbage",
                               answer=b"HTTP/1.1 404 Bad \x1b]0;pwned\x07\x1b[2J\xff\xfe x\r\nContent-Length: 0\r\n\r\n")
        self.addCleanup(hostile.close)
        hostile_url = "http://127.0.0.1:%d/x.img" % hostile.sock.getsockname()[1]
        cases = [
            (hostile_url, b'tessalctl: update failed: Get "%s": unexpected HTTP status '
                          b"404 Bad \\x1b]0;pwned\\a\\x1b[2J\\xff\\xfe x\n" % hostile_url.encode()),
            (box.images.url("/image.img"), b"tessalctl: update failed: fail to run command:dd [if=/persist/update.img "
                                           b"of=/dev/sda3 bs=8M] out:line one\\nline two\\n err:exit status 1\n"),
        ]
        for url, expected in cases:
            with self.subTest(url=url):
                code, out, err = tessalctl("update", url, "--socket", box.socket_path, raw=True)
                self.assertEqual((code, out), (1, b""), err)
                self.assertEqual(err, expected)

    def test_a_second_update_is_refused_while_one_runs(self):
        box = self.sandbox()
        self.serve(box)
        stalled = SilentServer(socket.AF_INET, ("127.0.0.1", 0))
        self.addCleanup(stalled.close)
        url = "http://127.0.0.1:%d/stalled.img" % stalled.sock.getsockname()[1]
        first = subprocess.Popen([tessalctl_binary(), "update", url, "--socket", box.socket_path, "--timeout", "90"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        self.assertTrue(stalled.connected.wait(30), "the first update never started its download")

        code, out, err = tessalctl("update", box.images.url("/image.img"), "--socket", box.socket_path)

        self.assertEqual(code, 4, err)
        self.assertEqual(err, "tessalctl: update failed: update already in progress (Aborted); retry once it has "
                              "ended\n")
        # The running update ends by itself once its server goes away, and its caller hears of it.
        stalled.close()
        out, err = first.communicate(timeout=60)
        self.assertEqual(first.returncode, 1, err)
        self.assertTrue(err.startswith("tessalctl: update failed: "), err)

    def test_a_caller_without_rights_is_told_so(self):
        box = self.sandbox()
        self.serve(box)
        os.chmod(box.work, 0o755)
        code, _, err = tessalctl("update", "http://h/x.img", "--socket", box.socket_path, user=NOBODY)
        self.assertEqual(code, 3, err)
        self.assertEqual(err, "tessalctl: cannot connect to %s: permission denied%s\n" % (box.socket_path, REACH_HINT))


class WithoutDaemon(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessalctl-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))
        self.socket_path = os.path.join(self.dir, "tessald.sock")

    def test_a_socket_that_cannot_be_reached_says_why(self):
        stale = os.path.join(self.dir, "stale.sock")
        leftover = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        leftover.bind(stale)  # a socket file nobody listens on, as a dead daemon leaves it
        leftover.close()
        for path, why in [(self.socket_path, "no such socket"),
                          (stale, "connection refused (nothing is listening on it)")]:
            with self.subTest(why=why):
                code, out, err = tessalctl("update", "http://h/x.img", "--socket", path)
                self.assertEqual((code, out), (3, ""))
                self.assertEqual(err, "tessalctl: cannot connect to %s: %s%s\n" % (path, why, REACH_HINT))

    def test_a_server_that_never_answers_runs_into_the_timeout(self):
        for mode, accept in [("hold", True), ("hold", False)]:
            with self.subTest(accept=accept):
                if os.path.exists(self.socket_path):
                    os.remove(self.socket_path)
                server = SilentServer(socket.AF_UNIX, self.socket_path, mode=mode, accept=accept)
                self.addCleanup(server.close)
                code, out, err = tessalctl("update", "http://h/x.img", "--socket", self.socket_path, "--timeout", "1")
                self.assertEqual((code, out), (5, ""))
                self.assertEqual(err, "tessalctl: no answer from the daemon within 1 s; the update may still be "
                                      "running (journalctl -u tessald)\n")
                server.close()

    def test_a_peer_that_is_not_the_daemon_is_not_taken_for_a_restart(self):
        cases = [("close", "connection closed before the"), ("garbage", "http2: ")]
        for mode, start in cases:
            with self.subTest(mode=mode):
                if os.path.exists(self.socket_path):
                    os.remove(self.socket_path)
                server = SilentServer(socket.AF_UNIX, self.socket_path, mode=mode)
                self.addCleanup(server.close)
                code, out, err = tessalctl("update", "http://h/x.img", "--socket", self.socket_path, "--timeout", "20")
                self.assertEqual((code, out), (6, ""), err)
                prefix = "tessalctl: the call to the daemon on %s broke: " % self.socket_path
                self.assertTrue(err.startswith(prefix + start), err)
                server.close()

    def test_bad_usage_exits_2_with_the_reason_and_help_exits_0(self):
        for args, reason in [((), "no command given"), (("update",), "update needs the URL of the image"),
                             (("update", "http://h/x", "--timeout", "soon"),
                              "option --timeout needs a whole number of seconds, 0 or more"),
                             (("remove", "x"), "unknown command remove"),
                             (("\x1b[2J\n",), "unknown command \\x1b[2J\\n")]:
            with self.subTest(args=args):
                code, out, err = tessalctl(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith("tessalctl: %s\nUsage: tessalctl update URL" % reason), err)
        code, out, err = tessalctl("--help")
        self.assertEqual((code, err), (0, ""))
        for needle in ("Usage: tessalctl update URL", "--timeout SECONDS", "Exit status:", "  4  another update"):
            self.assertIn(needle, out)

    def test_text_that_is_not_utf8_is_refused_before_calling(self):
        # The request's fields are protobuf strings: one line of tessalctl's own, and no call (the
        # socket does not exist, which would be exit 3).
        cases = [
            (("update", b"http://admin:s3cret@h/\xff.img"),
             b'tessalctl: the image URL is not valid UTF-8: "http://admin:***@h/\\xff.img"\n'),
            (("update", "http://h/x.img", "--version", b"1.\xc0"), b'tessalctl: the version is not valid UTF-8: "1.\\xc0"\n'),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                code, out, err = tessalctl(*args, "--socket", self.socket_path, raw=True)
                self.assertEqual((code, out, err), (2, b"", expected))


if __name__ == "__main__":
    unittest.main()
