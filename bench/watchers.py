"""What watchers of the live state (agent.Status/Watch) cost the daemon: the real tessald in the
end-to-end sandbox gets N watchers, each on a connection of its own, that read what they are sent
or read nothing at all (a stream window of 0); then one update runs to its restart. Printed per N:
the daemon's threads, RSS, anonymous RSS and descriptors with the watchers connected, and the
update's time from the call to the restart (the connection dropping). A last run makes the
daemon's last outcome a 1 MiB message (a failed update of a URL that long) with non-reading
watchers, and prints its RSS.

Usage: sudo python3 bench/watchers.py --binary BUILD/tessald [--counts 0,100,1000]
No target is enforced here; bench/results.md records the figures.
"""

import argparse
import os
import resource
import selectors
import socket
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.settings  # noqa: E402

from idle_memory import status  # noqa: E402  (threads, RSS, anonymous RSS, descriptors)


def open_watcher(path, reading):
    """A connection with one Watch stream; a non-reading one lets the daemon send nothing."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    if not reading:
        connection.local_settings = h2.settings.Settings(
            client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    connection.initiate_connection()
    stream = connection.get_next_available_stream_id()
    connection.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":path", "/agent.Status/Watch"),
                                     (":authority", "localhost"), ("content-type", "application/grpc"),
                                     ("te", "trailers")])
    connection.send_data(stream, b"\x00\x00\x00\x00\x00", end_stream=True)
    sock.sendall(connection.data_to_send())
    return sock, connection


def wait_watching(watchers, limit_s=120):
    """Waits until the daemon has answered every watcher's call with its response headers: each
    watcher is then subscribed. (The daemon's threads do not tell: a watcher takes none.)"""
    selector = selectors.DefaultSelector()
    for sock, connection in watchers:
        selector.register(sock, selectors.EVENT_READ, connection)
    waiting = len(watchers)
    deadline = time.monotonic() + limit_s
    while waiting:
        if time.monotonic() > deadline:
            raise RuntimeError("%d of %d watchers had no answer after %d s" % (waiting, len(watchers), limit_s))
        for key, _ in selector.select(timeout=1):
            data = key.fileobj.recv(65536)
            if not data:
                raise RuntimeError("the daemon closed a watcher's connection")
            if any(isinstance(event, h2.events.ResponseReceived) for event in key.data.receive_data(data)):
                selector.unregister(key.fileobj)
                waiting -= 1
    selector.close()


class Drain:
    """Reads and discards whatever the reading watchers are sent, on one thread."""

    def __init__(self, sockets):
        self.selector = selectors.DefaultSelector()
        for sock in sockets:
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            for key, _ in self.selector.select(timeout=0.2):
                try:
                    if not key.fileobj.recv(65536):
                        self.selector.unregister(key.fileobj)
                except OSError:
                    self.selector.unregister(key.fileobj)

    def close(self):
        self.stop = True
        self.thread.join(timeout=5)


def one_update(count, reading):
    import sandbox
    with sandbox.Sandbox() as box:
        box.start()
        if not box.wait_for_socket():
            sys.exit("tessald did not start: " + box.stderr())
        pid = box.processes()[int(box.read("state/daemon-pid"))][0]
        opened = [open_watcher(box.socket_path, reading) for _ in range(count)]
        wait_watching(opened)
        watchers = [sock for sock, _ in opened]
        drain = Drain(watchers) if reading else None
        time.sleep(0.5)
        threads, rss, anon, descriptors = status(pid)
        client = sandbox.UpdateClient(box.socket_path)
        started = time.monotonic()
        client.call(box.images.url("/image.img"), timeout=300)
        elapsed = time.monotonic() - started
        if drain:
            drain.close()
        for sock in watchers:
            sock.close()
        print("%5d %s watchers: threads %d, RSS %d KiB, anonymous %d KiB, descriptors %d; update to its restart %.2f s"
              % (count, "reading" if reading else "non-reading", threads, rss, anon, descriptors, elapsed), flush=True)


def big_outcome(count):
    import sandbox
    with sandbox.Sandbox() as box:
        box.start()
        if not box.wait_for_socket():
            sys.exit("tessald did not start: " + box.stderr())
        pid = box.processes()[int(box.read("state/daemon-pid"))][0]
        opened = [open_watcher(box.socket_path, False) for _ in range(count)]
        wait_watching(opened)
        watchers = [sock for sock, _ in opened]
        client = sandbox.UpdateClient(box.socket_path)
        # A 404 whose text quotes the URL: the last outcome holds about 1 MiB.
        client.call(box.images.url("/" + "x" * (1 << 20)), timeout=300)
        time.sleep(1)
        threads, rss, anon = status(pid)[:3]
        print("%5d non-reading watchers after a failure with a 1 MiB message: threads %d, RSS %d KiB, "
              "anonymous %d KiB" % (count, threads, rss, anon), flush=True)
        for sock in watchers:
            sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--counts", default="0,100,1000")
    args = parser.parse_args()
    os.environ["TESSALD_BINARY"] = os.path.abspath(args.binary)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    for count in [int(c) for c in args.counts.split(",")]:
        one_update(count, reading=True)
        if count:
            one_update(count, reading=False)
    big_outcome(200)


if __name__ == "__main__":
    main()
