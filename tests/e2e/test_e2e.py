"""End-to-end tests of the real tessald binary on a sandboxed A/B machine (see sandbox.py).

Run as root with /usr/bin/python3; TESSALD_BINARY names the binary under test.
"""

import bz2
import ctypes
import os
import re
import signal
import socket
import stat
import subprocess
import threading
import unittest

from sandbox import Sandbox, UpdateClient, sha256, wait_until

# A dd that records each start and any earlier one still running then. The first start hangs, as a
# dd on a stuck disk would; later ones are the real dd.
HANGING_FIRST_DD = r"""#!/bin/sh
echo $$ >> /tmp/dd.pids
for pid in $(cat /tmp/dd.pids); do
  [ "$pid" = $$ ] && continue
  state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
  if [ -n "$state" ] && [ "$state" != Z ]; then echo "$pid" >> /tmp/dd.overlapping; fi
done
if [ ! -e /tmp/dd.hung ]; then
  : > /tmp/dd.hung
  exec sleep 600
fi
exec /usr/bin/dd "$@"
"""

PLAIN_LINE = re.compile(r'^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg=(.*)$')


def log_messages(stderr_text):
    """The messages of plain-form log lines; fails on any line that is not one."""
    messages = []
    for line in stderr_text.splitlines():
        match = PLAIN_LINE.match(line)
        if match is None:
            raise AssertionError("not a plain log line: %r" % line)
        value = match.group(2)
        messages.append(value[1:-1].replace('\\"', '"') if value.startswith('"') else value)
    return messages


class SandboxTest(unittest.TestCase):
    def sandbox(self, **options):
        box = Sandbox(**options)
        self.addCleanup(box.close)
        return box

    def serve(self, box, **start_options):
        box.start(**start_options)
        self.assertTrue(box.wait_for_socket(), "daemon did not start serving:\n" + box.stderr())
        client = UpdateClient(box.socket_path)
        self.addCleanup(client.close)
        return client


class UpdateEndToEnd(SandboxTest):
    def test_writes_the_idle_slot_switches_the_boot_default_and_restarts(self):
        cases = [("/", "sda3", "sda2", "B"), ("", "sda2", "sda3", "A")]
        for mount_point, target, untouched, entry in cases:
            with self.subTest(mount_point=mount_point):
                box = self.sandbox(mount_point=mount_point)
                untouched_before = box.read("dev/" + untouched)
                client = self.serve(box)

                response, error = client.call(box.images.url("/image.img"))

                # The machine restarts while the call is open: no reply, the connection drops.
                self.assertIsNone(response)
                self.assertEqual(error[0], "UNAVAILABLE", error)
                self.assertEqual(box.wait_for_exit(), -signal.SIGHUP,
                                 "the namespace's init must be ended by the restart")
                self.assertFalse(box.exists("state/daemon-exit"))

                self.assertEqual(sha256(box.path("dev", target)), sha256(box.path("www/image.img")))
                self.assertEqual(box.read("dev/" + untouched), untouched_before)
                self.assertEqual(box.grubenv().get("saved_entry"), entry)
                self.assertFalse(box.exists("persist/update.img"))
                self.assertEqual(box.read("tmp/lsblk.calls").decode(), "-no MOUNTPOINT /dev/sda2\n")

                self.assertEqual(box.stdout(), "Version is: %s\n" % os.environ.get("TESSALD_EXPECTED_VERSION", "0.1.0"))
                self.assertEqual(log_messages(box.stderr()), [
                    "tessald start serving",
                    "start to update to imageURL " + box.images.url("/image.img"),
                    "downloaded file /persist/update.img",
                    "/dev/sda2 mounted on " + mount_point,
                    "side is /dev/" + target,
                    "rebooting",
                ])

    def test_dd_failure_keeps_the_image_and_the_boot_default(self):
        box = self.sandbox()
        os.remove(box.path("dev/sda3"))
        os.mkdir(box.path("dev/sda3"))  # dd cannot open a directory as its output
        client = self.serve(box)

        response, error = client.call(box.images.url("/image.img"))

        self.assertIsNone(response)
        self.assertEqual(error, ("UNKNOWN", "fail to run command:dd [if=/persist/update.img of=/dev/sda3 bs=8M] "
                                            "out:dd: failed to open '/dev/sda3': Is a directory\n err:exit status 1"))
        self.assertEqual(sha256(box.path("persist/update.img")), sha256(box.path("www/image.img")))
        self.assertEqual(box.grubenv().get("saved_entry"), "A")
        self.assertFalse(box.exists("tmp/grub.calls"))
        self.assertNotIn("rebooting", box.stderr())

    def test_grub_failure_removes_the_image_and_keeps_the_boot_default(self):
        box = self.sandbox()
        # Root ignores permissions: take the boot loader's directory away instead.
        os.rename(box.path("boot/grub"), box.path("boot/grub.off"))
        client = self.serve(box)

        response, error = client.call(box.images.url("/image.img"))

        self.assertIsNone(response)
        self.assertEqual(error[0], "UNKNOWN")
        self.assertTrue(error[1].startswith("fail to run command:grub2-set-default [B] out:"), error[1])
        self.assertTrue(error[1].endswith("grub2-set-default: saved_entry is not B\n err:exit status 1"), error[1])
        self.assertFalse(box.exists("persist/update.img"))
        self.assertEqual(sha256(box.path("dev/sda3")), sha256(box.path("www/image.img")))
        self.assertEqual(box.read("tmp/grub.calls").decode(), "B\n")
        self.assertNotIn("rebooting", box.stderr())

    def test_missing_image_never_reaches_the_slots(self):
        box = self.sandbox()
        client = self.serve(box)
        url = box.images.url("/missing.img")

        response, error = client.call(url)

        self.assertIsNone(response)
        self.assertEqual(error, ("UNKNOWN", 'Get "%s": unexpected HTTP status 404 File not found' % url))
        self.assertFalse(box.exists("tmp/lsblk.calls"))
        self.assertFalse(box.exists("persist/update.img"))
        self.assertEqual(box.read("dev/sda2"), b"old slot A contents\n")
        self.assertEqual(box.read("dev/sda3"), b"old slot B contents\n")
        # A failed update leaves the daemon serving.
        _, again = client.call("ftp://x/y")
        self.assertEqual(again, ("UNKNOWN", 'Get "ftp://x/y": unsupported protocol scheme "ftp"'))


class KilledDaemonEndToEnd(SandboxTest):
    def test_a_killed_daemon_leaves_no_dd_behind_for_its_restart(self):
        # The sandbox's init restarts the daemon once, as the machine's service manager would.
        box = self.sandbox(runs=2)
        box.write("bin/dd", HANGING_FIRST_DD.encode(), mode=0o755)
        client = self.serve(box)
        url = box.images.url("/image.img")
        first = threading.Thread(target=client.call, args=(url,))
        first.start()
        self.assertTrue(wait_until(lambda: box.exists("tmp/dd.hung")), "dd never started:\n" + box.stderr())
        hung_dd = int(box.read("tmp/dd.pids").split()[0])
        self.assertTrue(box.running(hung_dd))

        box.kill_daemon(signal.SIGKILL)

        first.join(timeout=60)
        self.assertTrue(wait_until(lambda: box.daemon_exits() == [128 + signal.SIGKILL]), box.daemon_exits())
        self.assertTrue(wait_until(lambda: not box.running(hung_dd)), "dd outlived the daemon that started it")

        self.assertTrue(box.wait_for_socket(starts=2), "daemon was not restarted:\n" + box.stderr())
        restarted = UpdateClient(box.socket_path)
        self.addCleanup(restarted.close)
        response, error = restarted.call(url)

        self.assertIsNone(response)
        self.assertEqual(error[0], "UNAVAILABLE", error)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP)
        self.assertEqual(len(box.read("tmp/dd.pids").split()), 2)
        self.assertFalse(box.exists("tmp/dd.overlapping"), "the second dd ran beside the first")
        self.assertEqual(sha256(box.path("dev/sda3")), sha256(box.path("www/image.img")))
        self.assertEqual(box.grubenv().get("saved_entry"), "B")


    def test_a_killed_daemon_leaves_no_download_behind(self):
        # A server that takes the connection and never answers: the download waits on it.
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        url = "http://user:secret@127.0.0.1:%d/image.img" % silent.getsockname()[1]
        box = self.sandbox(runs=2)
        client = self.serve(box)
        threading.Thread(target=client.call, args=(url,), daemon=True).start()

        def helpers():
            found = []
            for inside, (host_pid, state) in box.processes().items():
                try:
                    with open("/proc/%d/comm" % host_pid) as file:
                        name = file.read().strip()
                    with open("/proc/%d/cmdline" % host_pid, "rb") as file:
                        command_line = file.read()
                except OSError:
                    continue
                if name == "tessald-fetch" and state != "Z":
                    found.append((inside, command_line))
            return found

        self.assertTrue(wait_until(lambda: helpers()), "the download helper never started:\n" + box.stderr())
        (helper, command_line), = helpers()
        # A command line is readable by every local user: the URL goes to the helper another way.
        self.assertNotIn(b"secret", command_line)
        self.assertNotIn(b"127.0.0.1", command_line)

        box.kill_daemon(signal.SIGKILL)

        self.assertTrue(wait_until(lambda: box.daemon_exits() == [128 + signal.SIGKILL]), box.daemon_exits())
        self.assertTrue(wait_until(lambda: not box.running(helper)), "the download outlived the daemon")
        self.assertTrue(box.wait_for_socket(starts=2), "daemon was not restarted:\n" + box.stderr())


class HelperSandboxEndToEnd(SandboxTest):
    def test_the_download_helper_runs_unprivileged_and_filtered(self):
        # A server that takes the connection and never answers: the helper waits on it.
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        url = "http://user:secret@127.0.0.1:%d/image.img" % silent.getsockname()[1]
        box = self.sandbox()
        client = self.serve(box)
        threading.Thread(target=client.call, args=(url,), daemon=True).start()

        def helper_status():
            for host_pid, state in box.processes().values():
                try:
                    with open("/proc/%d/comm" % host_pid) as file:
                        if file.read().strip() != "tessald-fetch" or state == "Z":
                            continue
                    with open("/proc/%d/status" % host_pid) as file:
                        status = dict(line.split(":", 1) for line in file.read().splitlines() if ":" in line)
                except OSError:
                    continue
                return {key: value.split() for key, value in status.items()}
            return None

        # The helper confines itself before it connects: once the silent server has its
        # connection, whatever /proc shows of the helper is what the download runs under.
        silent.settimeout(60)
        try:
            accepted, _ = silent.accept()
        except socket.timeout:
            self.fail("the download helper never connected:\n" + box.stderr())
        self.addCleanup(accepted.close)
        status = helper_status()
        self.assertIsNotNone(status, "no download helper is running:\n" + box.stderr())
        uids, gids = status["Uid"], status["Gid"]
        # Real, effective, saved and file-system ids: none of them root.
        self.assertEqual(len(uids), 4)
        self.assertNotIn("0", uids)
        self.assertNotIn("0", gids)
        self.assertEqual(status["Groups"], [])
        for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(status[capabilities], ["0000000000000000"], capabilities)
        self.assertEqual(status["NoNewPrivs"], ["1"])
        self.assertEqual(status["Seccomp"], ["2"])


class PinnedDigestEndToEnd(SandboxTest):
    def test_no_spelling_of_a_pinned_digest_lets_another_image_in(self):
        box = self.sandbox(mount_point="/")
        client = self.serve(box)
        url = box.images.url("/image.img")
        good = sha256(box.path("www/image.img"))
        # Differs from the image's digest in its last digit alone.
        last_wrong = good[:-1] + ("1" if good[-1] == "0" else "0")
        mismatch = "image digest mismatch: want sha256:%s, got sha256:%s" % (last_wrong, good)
        unsupported = 'unsupported image digest "%s": use sha256=<64 hexadecimal digits>'
        cases = [
            ("#sha256=" + last_wrong, mismatch),
            ("#SHA256=" + last_wrong, mismatch),
            ("#sha%32%35%36=" + last_wrong, mismatch),
            ("#page=2&sha256=" + last_wrong, mismatch),
            ("#sha-256=" + last_wrong, unsupported % "sha-256"),
            ("#sha512=" + last_wrong, unsupported % "sha512"),
            ("#md5=" + last_wrong[:32], unsupported % "md5"),
        ]
        for fragment, expected in cases:
            with self.subTest(fragment=fragment):
                response, error = client.call(url + fragment)
                self.assertIsNone(response)
                self.assertEqual(error, ("UNKNOWN", expected))
                self.assertFalse(box.exists("persist/update.img"), "the refused image was kept")
                self.assertFalse(box.exists("tmp/lsblk.calls"), "a command ran for a refused image")
                self.assertEqual(box.read("dev/sda3"), b"old slot B contents\n")
                self.assertEqual(box.grubenv().get("saved_entry"), "A")

        response, error = client.call(url + "#Sha%32%356=" + good.upper())

        self.assertIsNone(response)
        self.assertEqual(error[0], "UNAVAILABLE", error)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP, "the restart must end the sandbox")
        self.assertEqual(box.read("dev/sda3"), box.read("www/image.img"))
        self.assertEqual(box.grubenv().get("saved_entry"), "B")


class CompressedImageEndToEnd(SandboxTest):
    def test_a_zstd_image_lands_decompressed_and_an_unsupported_one_nowhere(self):
        box = self.sandbox(mount_point="/")
        image = box.read("www/image.img")
        box.write("www/image.img.bz2", bz2.compress(image))
        subprocess.run(["zstd", "-q", box.path("www/image.img"), "-o", box.path("www/image.img.zst")], check=True)
        client = self.serve(box)

        response, error = client.call(box.images.url("/image.img.bz2"))

        self.assertIsNone(response)
        self.assertEqual(error, ("UNKNOWN", "decompress the image: bzip2-compressed images are not supported "
                                            "(only zstd, xz and gzip are)"))
        self.assertEqual(box.read("dev/sda3"), b"old slot B contents\n")
        self.assertEqual(box.grubenv().get("saved_entry"), "A")

        # The digest is that of the file as served, as sha256sum gives it for the .zst file.
        served = sha256(box.path("www/image.img.zst"))
        response, error = client.call(box.images.url("/image.img.zst") + "#sha256=" + served)

        self.assertIsNone(response)
        self.assertEqual(error[0], "UNAVAILABLE", error)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP, "the restart must end the sandbox")
        self.assertEqual(box.read("dev/sda3"), image)
        self.assertEqual(box.grubenv().get("saved_entry"), "B")


class UnreadOutputEndToEnd(SandboxTest):
    """Standard output or error on a pipe whose reader is gone: writes fail, the daemon goes on."""

    def test_failed_updates_are_answered_and_serving_goes_on(self):
        expected_version = "Version is: %s\n" % os.environ.get("TESSALD_EXPECTED_VERSION", "0.1.0")
        for unread in (("stdout",), ("stderr",), ("stdout", "stderr")):
            with self.subTest(unread=unread):
                box = self.sandbox(unread=unread)
                box.start()
                log_readable = "stderr" not in unread
                self.assertTrue(box.wait_for_socket(starts=1 if log_readable else 0),
                                "daemon did not start serving; exits %r" % box.daemon_exits())
                client = UpdateClient(box.socket_path)
                self.addCleanup(client.close)
                missing = box.images.url("/missing.img")

                _, error = client.call(missing)
                _, again = client.call("ftp://x/y")

                self.assertEqual(error, ("UNKNOWN", 'Get "%s": unexpected HTTP status 404 File not found' % missing))
                self.assertEqual(again, ("UNKNOWN", 'Get "ftp://x/y": unsupported protocol scheme "ftp"'))
                self.assertEqual(box.daemon_exits(), [])
                self.assertEqual(box.stdout(), "" if "stdout" in unread else expected_version)
                if log_readable:
                    self.assertEqual(log_messages(box.stderr()), [
                        "tessald start serving",
                        "start to update to imageURL " + missing,
                        "start to update to imageURL ftp://x/y",
                    ])
                else:
                    self.assertEqual(box.stderr(), "")

    def test_restarts_the_machine_when_nobody_reads_its_log(self):
        box = self.sandbox(unread=("stdout", "stderr"))
        box.start()
        self.assertTrue(box.wait_for_socket(starts=0), "daemon did not start serving; exits %r" % box.daemon_exits())
        client = UpdateClient(box.socket_path)
        self.addCleanup(client.close)

        response, error = client.call(box.images.url("/image.img"))

        self.assertIsNone(response)
        self.assertEqual(error[0], "UNAVAILABLE", error)
        # The "rebooting" line is lost, but the restart follows it.
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP)
        self.assertEqual(box.daemon_exits(), [])
        self.assertEqual(sha256(box.path("dev/sda3")), sha256(box.path("www/image.img")))
        self.assertEqual(box.grubenv().get("saved_entry"), "B")


class DaemonStartEndToEnd(SandboxTest):
    def test_socket_is_root_and_the_daemons_group_with_mode_0640(self):
        box = self.sandbox()
        self.serve(box, group=4242)
        info = os.stat(box.socket_path)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
        self.assertEqual((info.st_uid, info.st_gid), (0, 4242))
        self.assertEqual(stat.S_IMODE(os.stat(box.path("run/tessald")).st_mode), 0o750)

    def test_stale_socket_file_is_replaced(self):
        box = self.sandbox()
        os.makedirs(box.path("run/tessald"))
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(box.socket_path)
        stale.close()  # the file stays, as after a killed daemon
        client = self.serve(box)
        _, error = client.call("ftp://x/y")
        self.assertEqual(error, ("UNKNOWN", 'Get "ftp://x/y": unsupported protocol scheme "ftp"'))

    def test_a_socket_that_cannot_be_prepared_is_logged_and_fails_the_start(self):
        # A start that fails must not read as success: a service manager would restart it in a
        # silent loop.
        socket_path = "/run/tessald/tessald.sock"
        nobody = 65534
        cases = [
            ("run/tessald is a regular file", None, "mkdir /run/tessald: not a directory"),
            ("no right to make the directory", "root-only run", "mkdir /run/tessald: permission denied"),
            ("no right to bind in it", "root-owned dir", "listen unix %s: bind: permission denied" % socket_path),
            ("no right to give the socket to root", "own dir", "chown %s: operation not permitted" % socket_path),
        ]
        for name, setup, error in cases:
            with self.subTest(name):
                box = self.sandbox()
                start_options = {}
                if setup is None:
                    box.write("run/tessald", b"not a directory")
                else:
                    start_options = {"as_user": nobody}
                    os.chmod(box.path("run"), 0o755)
                    if setup != "root-only run":
                        os.makedirs(box.path("run/tessald"), mode=0o755)
                    if setup == "own dir":
                        os.chown(box.path("run/tessald"), nobody, nobody)
                box.start(**start_options)
                self.assertEqual(box.wait_for_daemon_exit(), 1, box.stderr())
                self.assertRegex(box.stdout(), r"^Version is: \S+\n$")
                self.assertEqual(log_messages(box.stderr()), ["cannot listen on %s: %s" % (socket_path, error)])
                self.assertFalse(os.path.exists(box.socket_path))

    def test_serving_that_ends_with_an_error_is_logged_and_fails(self):
        # Shutting the daemon's own listening socket down, through a copy of its descriptor, makes
        # accepting fail for good.
        box = self.sandbox()
        self.serve(box)
        host_pid = box.processes()[int(box.read("state/daemon-pid"))][0]
        listening = daemon_socket_bound_at(host_pid, "/run/tessald/tessald.sock")
        self.assertIsNotNone(listening, "no socket of the daemon is bound at its path")
        listening.shutdown(socket.SHUT_RDWR)
        listening.close()
        self.assertEqual(box.wait_for_daemon_exit(), 1, box.stderr())
        self.assertEqual(log_messages(box.stderr()),
                         ["tessald start serving",
                          "stopped serving on /run/tessald/tessald.sock: accept: invalid argument"])
        self.assertFalse(os.path.exists(box.socket_path))


def daemon_socket_bound_at(pid, path):
    """A copy (pidfd_getfd) of the socket that process `pid` has bound at `path`, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd_open, pidfd_getfd = 434, 438  # the same numbers on every architecture Linux shares them on
    pidfd = libc.syscall(pidfd_open, pid, 0)
    if pidfd < 0:
        raise OSError(ctypes.get_errno(), "pidfd_open")
    try:
        for entry in os.listdir("/proc/%d/fd" % pid):
            try:
                if not os.readlink("/proc/%d/fd/%s" % (pid, entry)).startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(pidfd_getfd, pidfd, int(entry), 0)
            if fd < 0:
                continue
            copy = socket.socket(fileno=fd)
            try:
                name = copy.getsockname()
            except OSError:
                name = None
            if copy.family == socket.AF_UNIX and name == path:
                return copy
            copy.close()
    finally:
        os.close(pidfd)
    return None

if __name__ == "__main__":
    unittest.main()
