"""tessalctl and the daemon's live state: the progress line of `update` on a real pseudo-terminal,
`status` and `watch` against the real daemon in its sandbox (see sandbox.py), and the exit status
of an update whose daemon went away, against a scripted HTTP/2 peer.

Run as root with /usr/bin/python3; TESSALCTL_BINARY and TESSALD_BINARY name the binaries under test.
"""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.events

import sandbox
from sandbox import Sandbox, _schemas
from test_tessalctl import tessalctl, tessalctl_binary



def run_on_terminal(args, timeout=120):
    """Runs tessalctl with its standard error on a new pseudo-terminal; returns (exit status,
    stdout, everything the terminal received)."""
    return sandbox.run_on_terminal([tessalctl_binary(), *args], timeout)


class WithDaemon(unittest.TestCase):
    def serve(self, **options):
        box = Sandbox(**options)
        self.addCleanup(box.close)
        box.start()
        self.assertTrue(box.wait_for_socket(), "daemon did not start serving:\n" + box.stderr())
        return box

    def status(self, box, *options):
        """tessalctl status on the sandbox's socket, its boot environment read from the sandbox (a
        private mount of the sandbox's /boot over the host's)."""
        command = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   'mount --bind "$1" /boot && shift && exec "$@"', "sh", box.path("boot"),
                   tessalctl_binary(), "status", "--socket", box.socket_path, *options]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr

    def test_the_progress_line_is_redrawn_on_a_terminal(self):
        # About 1.5 s of download: several states 250 ms apart.
        box = self.serve(mount_point="/", image_rate=2 * 1024 * 1024)
        url = box.images.url("/image.img")

        code, out, terminal = run_on_terminal(["update", url, "--socket", box.socket_path])

        self.assertEqual((code, out), (0, ""), terminal)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP, "the restart must end the sandbox")
        # Each drawing goes back to the start of the line and clears what the last one left.
        drawings = re.findall(r"\r([^\r\n]*?)\x1b\[K", terminal)
        self.assertGreater(len(drawings), 3, terminal)
        percents = [int(m.group(1)) for m in (re.match(r"downloading  (\d+)%  ", d) for d in drawings) if m]
        self.assertGreaterEqual(len(set(percents)), 3, drawings)
        self.assertEqual(percents, sorted(percents), drawings)
        # A rate and the time left once bytes have moved; then the later phases, in order.
        self.assertTrue(any(re.search(r"\d+\.\d [KMG]iB/s  \S+ left$", d) for d in drawings), drawings)
        later = [d for d in drawings if not d.startswith("downloading")]
        self.assertEqual(later[-1], "restarting", drawings)
        # The line ends before the report, which stands on its own line (the terminal writes \r\n).
        self.assertTrue(terminal.endswith("\x1b[K\r\ntessalctl: update to %s accepted; the daemon closed the "
                                          "connection as the machine restarts\r\n" % url), repr(terminal[-300:]))

    def test_no_progress_line_when_asked_for_none(self):
        box = self.serve()
        url = box.images.url("/missing.img")
        code, out, terminal = run_on_terminal(["update", url, "--no-progress", "--socket", box.socket_path])
        self.assertEqual((code, out), (1, ""), terminal)
        self.assertEqual(terminal, 'tessalctl: update failed: Get "%s": unexpected HTTP status 404 File not '
                                   'found\r\n' % url)
        # Forced on where standard error is no terminal: the drawings go there all the same.
        code, _, err = tessalctl("update", url, "--progress", "--socket", box.socket_path, raw=True)
        err = err.decode()
        self.assertEqual(code, 1, err)
        self.assertTrue(err.startswith("\rstarting\x1b[K"), repr(err))
        self.assertIn("\rdownloading\x1b[K", err)
        self.assertTrue(err.endswith("\x1b[K\ntessalctl: update failed: Get \"%s\": unexpected HTTP status 404 File "
                                     "not found\n" % url), repr(err))

    def test_status_adds_the_daemons_state_and_its_last_outcome(self):
        box = self.serve()
        code, out, err = self.status(box)
        self.assertEqual(code, 0, err)
        self.assertIn("boot default:  A\n", out)
        self.assertTrue(out.endswith("daemon:        idle\nlast update:   none since the daemon started\n"), out)

        url = box.images.url("/missing.img").replace("http://", "http://user:secret@")
        masked = url.replace("user:secret@", "user:***@")
        self.assertEqual(tessalctl("update", url, "--socket", box.socket_path)[0], 1)

        code, out, err = self.status(box)
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"\nlast update:   failed at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: Get \"%s\": unexpected "
                              r"HTTP status 404 File not found \(%s\)\n$" % (re.escape(masked), re.escape(masked)))
        code, out, err = self.status(box, "--json")
        self.assertEqual(code, 0, err)
        daemon = json.loads(out)["daemon"]
        self.assertEqual(daemon["phase"], "idle")
        self.assertEqual(daemon["last_outcome"]["code"], 2)
        self.assertEqual(daemon["last_outcome"]["image_url"], masked)
        self.assertNotIn("secret", out)

    def test_watch_follows_the_state_until_interrupted_or_the_daemon_goes(self):
        box = self.serve(mount_point="/", image_rate=4 * 1024 * 1024)
        watchers = []
        for _ in range(2):
            watcher = subprocess.Popen([tessalctl_binary(), "watch", "--socket", box.socket_path],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
            self.addCleanup(watcher.stderr.close)
            self.addCleanup(watcher.stdout.close)
            self.addCleanup(lambda w=watcher: w.poll() is None and (w.kill() or w.wait()))
            self.assertRegex(watcher.stdout.readline(), r"^\d\d:\d\d:\d\d  idle\n$")
            watchers.append(watcher)
        interrupted, followed = watchers

        # A failed update, seen by both; then one is interrupted.
        missing = box.images.url("/missing.img")
        self.assertEqual(tessalctl("update", missing, "--socket", box.socket_path)[0], 1)
        for watcher in watchers:
            # The download's state (unless the watcher skipped it for the later one), then idle.
            lines = [watcher.stdout.readline()]
            while lines[-1].startswith(tuple("0123456789")) and "  idle" not in lines[-1]:
                lines.append(watcher.stdout.readline())
            for line in lines[:-1]:
                self.assertRegex(line, r"^\d\d:\d\d:\d\d  downloading %s\n$" % re.escape(missing))
            self.assertRegex(lines[-1], r"^\d\d:\d\d:\d\d  idle; the last update failed at .*: Get "
                                        r"\"%s\": unexpected HTTP status 404 File not found \(%s\)\n$"
                             % (re.escape(missing), re.escape(missing)))
        interrupted.send_signal(signal.SIGINT)
        out, err = interrupted.communicate(timeout=30)
        self.assertEqual((interrupted.returncode, out, err), (0, "", ""))

        # A whole update, followed until the daemon goes with the restart.
        url = box.images.url("/image.img")
        self.assertEqual(tessalctl("update", url, "--socket", box.socket_path)[0], 0)
        out, err = followed.communicate(timeout=30)
        self.assertEqual(followed.returncode, 6, err)
        phases = [line.split("  ", 1)[1].split(" ")[0] for line in out.splitlines()]
        seen = [phase for i, phase in enumerate(phases) if i == 0 or phases[i - 1] != phase]
        # A quick phase may be skipped by a watcher (it gets the latest state), never reordered.
        order = ["downloading", "verifying", "writing", "flushing", "switching", "restarting"]
        self.assertEqual(seen, sorted(seen, key=order.index), out)
        self.assertEqual((seen[0], seen[-1]), ("downloading", "restarting"), out)
        self.assertRegex(out, r"downloading %s, \d+%% of 3\.0 MiB" % re.escape(url))
        self.assertEqual(err, "tessalctl: the state stream broke: connection closed in the middle of the answer\n")


class ScriptedDaemon:
    """Speaks HTTP/2 on a Unix socket as a daemon that goes away at the end of an update would:
    agent.Status/Watch sends an idle state, or (with `stream` False) is unknown (status 12); once
    an agent.OS/Update request is complete, each state of `states` goes to the watchers, and then
    every connection closes, unless `answer` says how the Update call is answered instead: "ok"
    (status OK with an empty response), "http500" (an HTTP 500 without grpc-status) or "reset"
    (RST_STREAM before any headers). It stops itself after `lifetime` seconds at most."""

    def __init__(self, path, states, stream=True, lifetime=60, answer=None):
        self.status_pb2 = _schemas()[1]
        self.states, self.stream, self.answer = states, stream, answer
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.deadline = time.monotonic() + lifetime
        self.lock = threading.Lock()
        self.watchers = []  # (connection, h2 connection, stream id)
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.done.is_set() and time.monotonic() < self.deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            thread.start()

    def _message(self, phase, url=""):
        state = self.status_pb2.State(phase=self.status_pb2.State.Phase.Value(phase), image_url=url)
        payload = state.SerializeToString()
        return b"\x00" + len(payload).to_bytes(4, "big") + payload

    def _serve(self, conn):
        h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        h2conn.initiate_connection()
        conn.sendall(h2conn.data_to_send())
        conn.settimeout(0.2)
        paths = {}
        while not self.done.is_set() and time.monotonic() < self.deadline:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            with self.lock:
                for event in h2conn.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        paths[event.stream_id] = dict(event.headers)[":path"]
                    elif isinstance(event, h2.events.DataReceived):
                        h2conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        self._answer(conn, h2conn, event.stream_id, paths.get(event.stream_id))
                try:
                    conn.sendall(h2conn.data_to_send())
                except OSError:  # shut down as the daemon went
                    break
        conn.close()

    def _answer(self, conn, h2conn, stream_id, path):
        """Called with the lock held."""
        headers = [(":status", "200"), ("content-type", "application/grpc")]
        if path == "/agent.Status/Watch" and not self.stream:
            h2conn.send_headers(stream_id, headers + [("grpc-status", "12"),
                                                      ("grpc-message", "unknown service agent.Status")],
                                end_stream=True)
        elif path == "/agent.Status/Watch":
            h2conn.send_headers(stream_id, headers)
            h2conn.send_data(stream_id, self._message("IDLE"))
            self.watchers.append((conn, h2conn, stream_id))
        elif path == "/agent.OS/Update":
            # What the watchers hear before the daemon goes.
            for watcher, watcher_h2, watch_id in self.watchers:
                for phase, url in self.states:
                    watcher_h2.send_data(watch_id, self._message(phase, url))
                watcher.sendall(watcher_h2.data_to_send())
            if self.answer == "ok":
                h2conn.send_headers(stream_id, headers)
                h2conn.send_data(stream_id, b"\x00\x00\x00\x00\x00")
                h2conn.send_headers(stream_id, [("grpc-status", "0")], end_stream=True)
                return
            if self.answer == "http500":
                h2conn.send_headers(stream_id, [(":status", "500")], end_stream=True)
                return
            if self.answer == "reset":
                h2conn.reset_stream(stream_id, error_code=0)
                return
            conn.shutdown(socket.SHUT_RDWR)
            for watcher, _, _ in self.watchers:
                watcher.shutdown(socket.SHUT_RDWR)
            self.done.set()

    def close(self):
        self.done.set()
        for thread in self.threads:
            thread.join(timeout=10)
        self.sock.close()


class AgainstAScriptedDaemon(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessalctl-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))
        self.socket_path = os.path.join(self.dir, "tessald.sock")

    def test_exit_0_only_when_the_update_was_seen_past_the_boot_switch(self):
        url = "http://127.0.0.1:9/x.img"
        accepted = "tessalctl: update to %s accepted; the daemon closed the connection as the machine restarts\n" % url
        cases = [
            ("past the switch", True, [("DOWNLOADING", url), ("SWITCHING", url), ("RESTARTING", url)], 0, accepted),
            ("gone while writing", True, [("DOWNLOADING", url), ("WRITING", url)], 6,
             "tessalctl: the daemon went away during writing; the update to %s did not finish "
             "(journalctl -u tessald)\n" % url),
            ("another update restarting", True, [("RESTARTING", "http://127.0.0.1:9/other.img")], 6,
             "tessalctl: the daemon went away during restarting; the update to %s did not finish "
             "(journalctl -u tessald)\n" % url),
            ("gone at once", True, [], 6,
             "tessalctl: the daemon went away before the update started; the update to %s did not finish "
             "(journalctl -u tessald)\n" % url),
            # A daemon without the state stream: today's rule.
            ("no stream", False, [], 0, accepted),
            # Status OK is success only with this update seen past the switch.
            ("OK at once", True, [], 6,
             "tessalctl: the daemon answered that the update to %s was done, but its state never showed it past the "
             "boot switch; the update did not finish (journalctl -u tessald)\n" % url, "ok"),
            ("OK past the switch", True, [("SWITCHING", url), ("RESTARTING", url)], 0,
             "tessalctl: update to %s reported done without a restart\n" % url, "ok"),
            # Answers that are not gRPC's.
            ("HTTP 500", True, [], 6,
             "tessalctl: the answer of the daemon on %s was not gRPC (unexpected HTTP status 500); the update to %s "
             "may not have run (journalctl -u tessald)\n" % (self.socket_path, url), "http500"),
            ("reset before any headers", True, [], 6,
             "tessalctl: the answer of the daemon on %s was not gRPC (unexpected HTTP status ); the update to %s "
             "may not have run (journalctl -u tessald)\n" % (self.socket_path, url), "reset"),
        ]
        for name, stream, states, expected_code, expected_err, *answer in cases:
            with self.subTest(name):
                if os.path.exists(self.socket_path):
                    os.remove(self.socket_path)
                daemon = ScriptedDaemon(self.socket_path, states, stream=stream, answer=answer[0] if answer else None)
                self.addCleanup(daemon.close)
                code, out, err = tessalctl("update", url, "--socket", self.socket_path, "--timeout", "30")
                self.assertEqual((code, out, err), (expected_code, "", expected_err))
                daemon.close()


if __name__ == "__main__":
    unittest.main()
