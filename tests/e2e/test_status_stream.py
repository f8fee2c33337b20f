"""End-to-end tests of agent.Status/Watch, the daemon's live state, on a sandboxed machine (see
sandbox.py): the states of a whole update from a slow image server, the last outcome after a
failure, and a watcher that never reads while an update runs to its end.

Run as root with /usr/bin/python3; TESSALD_BINARY names the binary under test.
"""

import signal
import socket
import threading
import unittest

import h2.config
import h2.connection
import h2.settings

from sandbox import Sandbox, StatusWatcher, UpdateClient, sha256

ORDER = ["IDLE", "DOWNLOADING", "VERIFYING", "WRITING", "FLUSHING", "SWITCHING", "RESTARTING"]
IMAGE_SIZE = 3 * 1024 * 1024 + 4321


class StatusStreamTest(unittest.TestCase):
    def start(self, **options):
        box = Sandbox(**options)
        self.addCleanup(box.close)
        box.start()
        self.assertTrue(box.wait_for_socket(), "daemon did not start serving:\n" + box.stderr())
        client = UpdateClient(box.socket_path)
        self.addCleanup(client.close)
        return box, client

    def watch(self, box):
        watcher = StatusWatcher(box.socket_path)
        self.addCleanup(watcher.close)
        self.assertIsNotNone(watcher.wait_for(lambda state: True), "no state at once")
        return watcher

    def test_states_of_a_whole_update_in_order(self):
        # About 3 s of download: progress states at 250 ms apart, many more than the three asked for.
        box, client = self.start(image_login=("user", "secret"), image_rate=1024 * 1024)
        watcher = self.watch(box)
        url = box.images.url("/image.img").replace("http://", "http://user:secret@")
        url += "#sha256=" + sha256(box.path("www/image.img"))

        response, error = client.call(url)

        self.assertIsNone(response)
        self.assertEqual(error[0], "UNAVAILABLE", error)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP)
        self.assertEqual(sha256(box.path("dev/sda3")), sha256(box.path("www/image.img")))
        watcher.thread.join(timeout=10)
        self.assertEqual(watcher.ended[0], "UNAVAILABLE", watcher.ended)

        phases = [watcher.phase_name(state) for state in watcher.states]
        seen = [phase for i, phase in enumerate(phases) if i == 0 or phases[i - 1] != phase]
        # A watcher may skip a phase that lasted no time, never see them out of order.
        self.assertEqual(seen, sorted(seen, key=ORDER.index), phases)
        self.assertEqual(seen[0], "IDLE")
        # Before any update the slots come from the machine: the sandbox's GRUB environment.
        self.assertEqual(watcher.states[0].boot_default, "A")
        self.assertIn("DOWNLOADING", seen)
        self.assertEqual(seen[-1], "RESTARTING", "the state past the boot switch must reach the watcher")

        masked = url.replace("user:secret@", "user:***@")
        for state in watcher.states[1:]:
            self.assertEqual(state.image_url, masked)
        downloaded = [state.bytes_done for state in watcher.states if watcher.phase_name(state) == "DOWNLOADING"]
        self.assertEqual(downloaded, sorted(downloaded))
        self.assertGreaterEqual(len(set(downloaded)), 3, downloaded)
        for state in watcher.states:
            if watcher.phase_name(state) == "DOWNLOADING" and state.bytes_done:
                self.assertEqual(state.bytes_total, IMAGE_SIZE)
            if watcher.phase_name(state) == "WRITING":
                self.assertEqual(state.bytes_total, IMAGE_SIZE)
                self.assertLessEqual(state.bytes_done, IMAGE_SIZE)
        self.assertEqual(watcher.states[-1].boot_default, "B")
        self.assertNotIn(b"secret", b"".join(state.SerializeToString() for state in watcher.states))

    def test_last_outcome_after_a_failure(self):
        box, client = self.start()
        url = box.images.url("/missing.img").replace("http://", "http://user:secret@")
        masked = url.replace("user:secret@", "user:***@")
        watcher = self.watch(box)
        self.assertFalse(watcher.states[0].HasField("last_outcome"))

        response, error = client.call(url)

        self.assertEqual(error, ("UNKNOWN", 'Get "%s": unexpected HTTP status 404 File not found' % masked))
        ended = watcher.wait_for(lambda state: state.HasField("last_outcome"))
        self.assertIsNotNone(ended)
        self.assertEqual(watcher.phase_name(ended), "IDLE")
        # A watcher that comes later gets the same.
        later = self.watch(box).states[0]
        for state in (ended, later):
            self.assertEqual(state.last_outcome.code, 2)
            self.assertEqual(state.last_outcome.status, error[1])
            self.assertEqual(state.last_outcome.image_url, masked)
            self.assertGreater(state.last_outcome.finished_unix_ms, 0)
            self.assertEqual(state.image_url, "")

    def test_a_watcher_that_never_reads_holds_nothing_up(self):
        box, client = self.start(image_rate=4 * 1024 * 1024)
        # A watcher that lets the daemon send nothing (a stream window of 0) and reads nothing.
        stuck = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(stuck.close)
        stuck.connect(box.socket_path)
        connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        connection.local_settings = h2.settings.Settings(
            client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        connection.initiate_connection()
        stream = connection.get_next_available_stream_id()
        connection.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":path", "/agent.Status/Watch"),
                                         (":authority", "localhost"), ("content-type", "application/grpc"),
                                         ("te", "trailers")])
        connection.send_data(stream, b"\x00\x00\x00\x00\x00", end_stream=True)
        stuck.sendall(connection.data_to_send())
        watcher = self.watch(box)

        result = {}
        caller = threading.Thread(target=lambda: result.update(outcome=client.call(box.images.url("/image.img"))))
        caller.start()
        caller.join(timeout=120)

        self.assertFalse(caller.is_alive(), "the update never ended")
        self.assertEqual(result["outcome"][1][0], "UNAVAILABLE", result)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP)
        self.assertEqual(sha256(box.path("dev/sda3")), sha256(box.path("www/image.img")))
        self.assertEqual(watcher.phase_name(watcher.states[-1]), "RESTARTING")


if __name__ == "__main__":
    unittest.main()
