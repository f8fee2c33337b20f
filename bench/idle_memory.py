"""What the idle daemon keeps after a flood: the real tessald in the end-to-end sandbox gets, cycle
after cycle, 2000 idle connections (the HTTP/2 preface and SETTINGS, then nothing) that are all
closed again, then cycles of a call load (4 connections with 16 fast-error calls in flight each);
after each cycle, once its threads are gone again, the daemon's RSS and anonymous RSS are read.
Each cycle must end back near the start: memory that grows from cycle to cycle is a leak, memory
that stays high but flat is the allocator keeping what was freed.

Usage: sudo python3 bench/idle_memory.py --binary BUILD/tessald [--connections 2000] [--cycles 4]
Prints one line per cycle and the baseline. No target is enforced here; bench/results.md records
the figures and what they mean.
"""

import argparse
import concurrent.futures
import os
import resource
import socket
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def status(pid):
    """(threads, RSS KiB, anonymous RSS KiB, open descriptors) of process `pid`."""
    fields = {}
    with open("/proc/%d/status" % pid) as file:
        for line in file:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0]), int(fields["RssAnon"][0]), len(os.listdir("/proc/%d/fd" % pid))


def wait_threads(pid, wanted, limit_s=120):
    deadline = time.monotonic() + limit_s
    while status(pid)[0] != wanted:
        if time.monotonic() > deadline:
            raise RuntimeError("the daemon has %d threads, not %d, after %d s" % (status(pid)[0], wanted, limit_s))
        time.sleep(0.05)


def wait_descriptors(pid, wanted, limit_s=120):
    """Waits until the daemon holds `wanted` descriptors: one socket per connection it serves."""
    deadline = time.monotonic() + limit_s
    while status(pid)[3] != wanted:
        if time.monotonic() > deadline:
            raise RuntimeError("the daemon has %d descriptors, not %d, after %d s" % (status(pid)[3], wanted, limit_s))
        time.sleep(0.05)


def idle_connections(box, pid, count):
    baseline = status(pid)[3]
    sockets = []
    for _ in range(count):
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(box.socket_path)
        client.sendall(PREFACE)
        sockets.append(client)
    wait_descriptors(pid, baseline + count)
    peak = status(pid)
    for client in sockets:
        client.close()
    wait_descriptors(pid, baseline)
    return peak


def call_load(box, calls_per_connection, connections=4, in_flight=16):
    import sandbox
    clients = [sandbox.UpdateClient(box.socket_path) for _ in range(connections)]
    try:
        with concurrent.futures.ThreadPoolExecutor(connections * in_flight) as pool:
            futures = [pool.submit(client.call, "ftp://127.0.0.1/update.img", 30)
                       for client in clients for _ in range(calls_per_connection)]
            answers = [future.result() for future in futures]
    finally:
        for client in clients:
            client.close()
    unexpected = [a for a in answers if a[1] is None or a[1][0] != "UNKNOWN"]
    if unexpected:
        raise RuntimeError("unexpected answers: %r" % unexpected[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--cycles", type=int, default=4)
    parser.add_argument("--calls", type=int, default=2000, help="calls per connection in a call-load cycle")
    args = parser.parse_args()
    os.environ["TESSALD_BINARY"] = os.path.abspath(args.binary)
    sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
    import sandbox
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.connections + 1000)), hard))

    with sandbox.Sandbox() as box:
        box.start()
        if not box.wait_for_socket():
            sys.exit("tessald did not start: " + box.stderr())
        pid = box.processes()[int(box.read("state/daemon-pid"))][0]
        wait_threads(pid, 1)
        print("baseline: threads %d, RSS %d KiB, anonymous %d KiB, descriptors %d" % status(pid))
        for cycle in range(1, args.cycles + 1):
            peak = idle_connections(box, pid, args.connections)
            wait_threads(pid, 1)
            print("%d idle connections, cycle %d: peak RSS %d KiB; after: threads %d, RSS %d KiB, anonymous %d KiB, "
                  "descriptors %d" % ((args.connections, cycle, peak[1]) + status(pid)))
        for cycle in range(1, args.cycles + 1):
            call_load(box, args.calls)
            wait_threads(pid, 1)
            print("call load of %d calls, cycle %d: after: threads %d, RSS %d KiB, anonymous %d KiB, descriptors %d"
                  % ((4 * args.calls, cycle) + status(pid)))


if __name__ == "__main__":
    main()
