"""Profiles the two paths that scripts/bench.sh compares, on the sandboxed daemon.

  download: one whole update under strace, the same download by curl under strace; prints how
            each reads the socket and writes the image file (calls, sizes, per MiB), and the
            syscall summary of each.
  rpc:      the fast-error path at C connections x N calls in flight; prints the daemon's
            syscalls per call (strace -c -f) and, when perf can sample here, where its CPU goes.
  instructions: user-space instructions per fast-error call (valgrind's callgrind: repeatable on a
            noisy machine), tessald against the libgrpc++ server, at 1 x 1: a run with calls less
            a run without, divided by the calls.
  sink:     the download's CPU and wall time, alternating: tessald (in the sandbox, call to
            first command), curl -o, and bench/sink's download_sink, which writes from libcurl's
            write callback straight to the file with a 16 KiB and a 256 KiB receive buffer; what
            the daemon's download would cost without its intermediate buffer.
  affinity: the fast-error path of tessald and the libgrpc++ server, each with its client, free
            to use both CPUs and then held on CPU 0: how much of the latency is hand-offs
            between threads that wake on the other, busy CPU.

Usage: python3 bench/profile.py --build BUILD --grpc-build GRPC_BUILD download|rpc [--mib N]
"""

import argparse
import collections
import contextlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402

# What the download's copy path is traced for, in the daemon's helper and in curl alike.
TRACED_CALLS = "trace=openat,write,read,recvfrom,recvmsg,poll,ppoll,close"
CALL = re.compile(r"^(\d+)\s+(\w+)\((\d+)?.*\)\s+=\s+(-?\d+)")


def traced_io(trace_path, image_suffix):
    """From an `strace -f` log: write sizes to the image file, socket read sizes, polls."""
    image_fds = set()
    writes = collections.Counter()
    reads = collections.Counter()
    polls = 0
    with open(trace_path, errors="replace") as file:
        for line in file:
            if " openat(" in line and image_suffix in line:
                result = line.rsplit("=", 1)[1].split()[0]
                if result.lstrip("-").isdigit() and int(result) >= 0:
                    image_fds.add(int(result))
                continue
            match = CALL.match(line)
            if not match:
                continue
            name, fd, result = match.group(2), match.group(3), int(match.group(4))
            if name in ("write", "pwrite64") and fd is not None and int(fd) in image_fds and result > 0:
                writes[result] += 1
            elif name in ("recvfrom", "read", "recvmsg") and fd is not None and int(fd) not in image_fds and result > 0:
                reads[result] += 1
            elif name in ("poll", "ppoll", "epoll_wait", "epoll_pwait"):
                polls += 1
            elif name == "close" and fd is not None:
                image_fds.discard(int(fd))
    return writes, reads, polls


def describe(label, writes, reads, polls, mib):
    count = sum(writes.values())
    total = sum(size * n for size, n in writes.items())
    print("%s: %d writes to the image file (%.1f per MiB, %.1f MiB written), sizes: %s"
          % (label, count, count / mib, total / 2**20, ", ".join("%d×%d" % (n, s) for s, n in writes.most_common(4))))
    count = sum(reads.values())
    print("%s: %d reads from the socket (%.1f per MiB), sizes: %s; %d polls (%.1f per MiB)"
          % (label, count, count / mib, ", ".join("%d×%d" % (n, s) for s, n in reads.most_common(4)), polls, polls / mib))


def profile_download(args):
    with compare.ImageSite({"image.img": args.mib * compare.MIB}) as site, \
            tempfile.TemporaryDirectory(prefix="tessald-bench-profile-") as work:
        with compare.started_sandbox() as box:
            pid = compare.daemon_pid(box)
            trace = os.path.join(work, "tessald.trace")
            tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", TRACED_CALLS,
                                       "-o", trace, "-p", str(pid)])
            time.sleep(0.5)  # attached
            subprocess.run([args.tessalctl, "update", site.url("image.img"), "--socket", box.socket_path,
                            "--timeout", "600"], capture_output=True)
            box.wait_for_exit(timeout=30)
            tracer.wait(timeout=30)
            describe("tessald", *traced_io(trace, "/persist/update.img"), args.mib)
        perf_download(args, site, work)
        image = os.path.join(work, "update.img")
        trace = os.path.join(work, "curl.trace")
        subprocess.run(["strace", "-f", "-qq", "-e", TRACED_CALLS,
                        "-o", trace, "curl", "-sS", "-o", image, site.url("image.img")], check=True)
        describe("curl", *traced_io(trace, "update.img"), args.mib)
        summary = os.path.join(work, "curl.summary")
        os.remove(image)
        subprocess.run(["strace", "-f", "-c", "-o", summary, "curl", "-sS", "-o", image, site.url("image.img")], check=True)
        print("\ncurl syscall summary:\n" + "".join(open(summary).readlines()[:14]))


def perf_report(data, root, sort="dso,sym", limit="1"):
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", sort, "--stdio", "-g", "none",
                             "--percent-limit", limit, "--symfs", root, "--kallsyms", "/proc/kallsyms"],
                            capture_output=True, text=True)
    return "\n".join(line for line in report.stdout.splitlines() if line and not line.startswith("#"))


def perf_download(args, site, work):
    """Where the daemon's CPU goes while it downloads (perf's software clock; no counters needed)."""
    if subprocess.run(["perf", "--version"], capture_output=True).returncode != 0:
        return
    with compare.started_sandbox() as box:
        pid = compare.daemon_pid(box)
        data = os.path.join(work, "download.perf")
        perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2999", "-o", data, "-p", str(pid)],
                                stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        subprocess.run([args.tessalctl, "update", site.url("image.img"), "--socket", box.socket_path,
                        "--timeout", "600"], capture_output=True)
        box.wait_for_exit(timeout=30)
        perf.wait(timeout=60)
        print("\ntessald while updating, by library:\n" + perf_report(data, box.path("root"), "comm,dso", "0.5"))
        print("\ntessald while updating, by symbol:\n" + perf_report(data, box.path("root"), "comm,dso,sym", "1"))


def profile_rpc(args):
    with tempfile.TemporaryDirectory(prefix="tessald-bench-profile-") as work, compare.started_sandbox() as box:
        pid = compare.daemon_pid(box)
        summary = os.path.join(work, "summary")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-c", "-o", summary, "-p", str(pid)])
        time.sleep(0.5)
        figures = compare.rpc_load(args.rpc_load, box.socket_path, args.connections, args.in_flight, 2)
        tracer.terminate()
        tracer.wait(timeout=30)
        calls = figures["completed"]
        print("under strace: %d calls in the window (%.0f/s)" % (calls, figures["calls_per_s"]))
        print("daemon syscalls (whole run incl. warm-up):\n" + open(summary).read())
        if subprocess.run(["perf", "--version"], capture_output=True).returncode == 0:
            data = os.path.join(work, "perf.data")
            perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-g", "-o", data,
                                     "-p", str(pid)], stderr=subprocess.DEVNULL)
            time.sleep(0.3)
            figures = compare.rpc_load(args.rpc_load, box.socket_path, args.connections, args.in_flight, 3)
            perf.send_signal(2)
            perf.wait(timeout=60)
            print("perf window: %.0f calls/s" % figures["calls_per_s"])
            root = box.path("root")
            print(perf_report(data, root, "dso,sym", "0.7")[:6000])
            print(perf_report(data, root, "dso", "0")[:2000])


def profile_affinity(args):
    with contextlib.closing(compare.ReferenceServer(args.reference_server)) as reference, \
            compare.started_sandbox() as box:
        servers = (("tessald", compare.daemon_pid(box), box.socket_path),
                   ("libgrpc++", reference.process.pid, reference.socket_path))
        all_cpus = ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0)))
        for _ in range(2):
            for label, cpus in (("both CPUs", all_cpus), ("CPU 0 only", "0")):
                for name, pid, socket_path in servers:
                    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], capture_output=True, check=True)
                    out = subprocess.run(["taskset", "-c", cpus, args.rpc_load, socket_path, str(args.connections),
                                          str(args.in_flight), "0.5", "2"], capture_output=True, text=True, check=True)
                    print("%-10s %-9s %s  load %s" % (label, name, " ".join(out.stdout.split()[:5]), compare.load_average()))


def callgrind_total(path):
    with open(path) as file:
        for line in file:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + path)


def instructions_in(start, socket_path, out_path, stop, calls_seconds, rpc_load):
    """Instructions the server ran in a run with calls for `calls_seconds` (0: none), and the calls."""
    start()
    calls = 0
    try:
        if calls_seconds > 0:
            calls = compare.rpc_load(rpc_load, socket_path, 1, 1, calls_seconds)["completed"]
        else:
            time.sleep(1)
    finally:
        stop()
    deadline = time.monotonic() + 30
    while not os.path.exists(out_path) and time.monotonic() < deadline:
        time.sleep(0.1)
    return callgrind_total(out_path), calls


def profile_instructions(args):
    work = tempfile.mkdtemp(prefix="tessald-bench-profile-")
    try:
        results = {}
        for name in ("tessald", "libgrpc++"):
            figures = []
            for seconds in (0, args.seconds):
                if name == "tessald":
                    box = compare.make_sandbox()
                    out = box.path("tmp/callgrind.out")
                    command = ["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=/tmp/callgrind.out",
                               "/opt/tessald/bin/tessald"]

                    def start(box=box, command=command):
                        box.process = subprocess.Popen(
                            ["unshare", "--mount", "--pid", "--fork", "--kill-child=SIGKILL", "/bin/sh",
                             box.path("state/init.sh"), box.work] + command,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        if not box.wait_for_socket(timeout=60, starts=0):
                            raise RuntimeError("tessald under valgrind did not start")
                        time.sleep(0.5)

                    def stop(box=box):
                        os.kill(compare.daemon_pid(box), signal.SIGTERM)
                        box.wait_for_exit(timeout=60)
                    try:
                        figures.append(instructions_in(start, box.socket_path, out, stop, seconds, args.rpc_load))
                    finally:
                        if os.path.exists(out):
                            shutil.copy(out, os.path.join(work, "t%d" % seconds))
                        box.close()
                else:
                    socket_path = os.path.join(work, "agent.sock")
                    out = os.path.join(work, "reference.%d.out" % seconds)
                    holder = {}

                    def start(socket_path=socket_path, out=out, holder=holder):
                        holder["process"] = subprocess.Popen(
                            ["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + out,
                             args.reference_server, socket_path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
                        if holder["process"].stdout.readline().strip() != b"ready":
                            raise RuntimeError("the reference server under valgrind did not start")
                        time.sleep(0.5)

                    def stop(holder=holder):
                        holder["process"].terminate()
                        holder["process"].wait(timeout=60)
                        holder["process"].stdout.close()
                    figures.append(instructions_in(start, socket_path, out, stop, seconds, args.rpc_load))
            (idle, _), (busy, calls) = figures
            results[name] = ((busy - idle) / calls if calls else 0, calls)
            print("%-9s %8.0f instructions per call (%d calls under callgrind)" % (name, results[name][0], calls))
            busy_file = os.path.join(work, "t%d" % args.seconds) if name == "tessald" else \
                os.path.join(work, "reference.%d.out" % args.seconds)
            annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=80", busy_file],
                                       capture_output=True, text=True).stdout
            lines = [line for line in annotated.splitlines() if line.strip()]
            start = next((i for i, line in enumerate(lines) if "file:function" in line), 0)
            print("\n".join(lines[start:start + 22]) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def profile_sink(args):
    sink_build = os.path.join(os.path.abspath(args.build), "sink")
    subprocess.run(["cmake", "-S", os.path.join(HERE, "sink"), "-B", sink_build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", sink_build], check=True, stdout=subprocess.DEVNULL)
    sink = os.path.join(sink_build, "download_sink")
    size = args.mib * compare.MIB
    with compare.ImageSite({"image.img": size}) as site, \
            tempfile.TemporaryDirectory(prefix="tessald-bench-sink-") as work:
        image = os.path.join(work, "update.img")
        url = site.url("image.img")
        commands = {"curl -o": ["curl", "-sS", "-o", image, url],
                    "sink 16 KiB": [sink, url, image, "16"],
                    "sink 256 KiB": [sink, url, image, "256"]}
        runs = {name: [] for name in ["tessald"] + list(commands)}
        for _ in range(args.rounds):
            run = compare.tessald_update(args.tessalctl, url, size)
            runs["tessald"].append((run["download"], run["download_cpu"]))
            for name, command in commands.items():
                wall, cpu, status, _ = compare.run_timed(command)
                if status != 0 or os.path.getsize(image) != size:
                    raise RuntimeError(name + " failed")
                os.remove(image)
                subprocess.run(["sync"], check=True)  # the next run starts without this one's dirty pages
                runs[name].append((wall, cpu))
        print("download of %d MiB, medians of %d rounds after the first (load %s):"
              % (args.mib, args.rounds - 1, compare.load_average()))
        curl_cpu = [cpu for _, cpu in runs["curl -o"][1:]]
        for name, figures in runs.items():
            kept = figures[1:]
            ratio = statistics.median(cpu / base for (_, cpu), base in zip(kept, curl_cpu))
            print("  %-13s wall %.2f s  CPU %.2f s  CPU / curl's %.2f×" % (
                name, statistics.median(w for w, _ in kept), statistics.median(c for _, c in kept), ratio))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--grpc-build", required=True)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--in-flight", type=int, default=16)
    parser.add_argument("what", choices=("download", "rpc", "affinity", "instructions", "sink"))
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--seconds", type=float, default=3)
    args = parser.parse_args()
    compare.locate_binaries(args)
    if args.what == "download":
        profile_download(args)
    elif args.what == "sink":
        profile_sink(args)
    elif args.what == "instructions":
        profile_instructions(args)
    elif args.what == "affinity":
        profile_affinity(args)
    else:
        profile_rpc(args)


if __name__ == "__main__":
    main()
