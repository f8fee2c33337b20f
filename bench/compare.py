"""Measures tessald against the tools a user would pick instead, side by side.

The real daemon runs in the end-to-end sandbox (tests/e2e/sandbox.py: fresh mount and PID
namespaces, plain files as /dev/sda2 and /dev/sda3), so its restart only ends that namespace; each
update gets a fresh sandbox. Its peers:
  - the update by hand: curl -o, dd bs=8M onto a slot file, sync of that file (the daemon's slot
    flush), rm, sync, on the same file system;
  - for the RPC fast-error path, a libgrpc++ server of the same method (bench/grpc), measured by
    the same load client (bench/grpc/rpc_load).
Runs alternate tessald and the peer (A B A B ...), each after a sync so that neither inherits the
other's write-back; the first pair is dropped and the medians of the rest are reported, with the
spread of the per-pair ratios. Images come from nginx on 127.0.0.1, started here and stopped by pid.

Usage: python3 bench/compare.py --build BUILD_DIR --grpc-build GRPC_BUILD_DIR [--pairs N]
       [--big-runs N] [--skip update,digest,memory,idle,rpc] [--json OUT]
"""

import argparse
import contextlib
import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MIB = 1024 * 1024
TICK = os.sysconf("SC_CLK_TCK")

# The sandbox's lsblk, which the daemon runs first once the download has ended: it notes the time
# and the daemon's CPU use at that moment (its parent is the daemon), then answers as the test fake.
TIMING_LSBLK = """#!/bin/sh
date +%s.%N > /tmp/lsblk.time
cat /proc/$PPID/stat > /tmp/daemon.stat
cat /proc/$PPID/task/*/status > /tmp/daemon.tasks
echo "$@" >> /tmp/lsblk.calls
cat /opt/tessald/bin/mountpoint
"""

# The sandbox's dd: the real one between two time stamps, so that the write phase splits into dd
# itself and the slot's flush after it (its two forks of date are counted against the daemon).
TIMING_DD = """#!/bin/sh
date +%s.%N > /tmp/dd.start
/usr/bin/dd "$@"
status=$?
date +%s.%N > /tmp/dd.end
exit $status
"""


def load_average():
    with open("/proc/loadavg") as file:
        return " ".join(file.read().split()[:3])


def machine_line():
    model = "?"
    with open("/proc/cpuinfo") as file:
        for line in file:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores, kernel %s, load average %s, %s" % (
        model, os.cpu_count(), os.uname().release, load_average(),
        time.strftime("%Y-%m-%d %H:%M:%S %Z"))


# --- reading a process from /proc -------------------------------------------------------------

def cpu_seconds(stat_text):
    """utime + stime of a /proc/PID/stat line, in seconds."""
    fields = stat_text[stat_text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_with_children(stat_text):
    """utime + stime + cutime + cstime: the process and the children it has reaped (the download
    helper, once the download has ended), in seconds."""
    fields = stat_text[stat_text.rindex(")") + 2:].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICK


def read_cpu(pid):
    with open("/proc/%d/stat" % pid) as file:
        return cpu_seconds(file.read())


def children(pid):
    """The pids of `pid`'s live children."""
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as file:
                found += [int(child) for child in file.read().split()]
    except OSError:
        pass
    return found


def named(pid, name):
    try:
        with open("/proc/%d/comm" % pid) as file:
            return file.read().strip() == name
    except OSError:
        return False


def smaps_rollup(pid):
    """{field: KiB} of /proc/PID/smaps_rollup, plus "USS" = Private_Clean + Private_Dirty."""
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as file:
        for line in file:
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    values["USS"] = values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)
    return values


def switches_in(status_text):
    """Voluntary + involuntary context switches summed over the /proc status blocks in the text."""
    return sum(int(line.split()[1]) for line in status_text.splitlines()
               if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))


def task_totals(pid):
    """(threads, voluntary + involuntary context switches summed over the process's tasks)."""
    threads = 0
    switches = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as file:
                for line in file:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            threads += 1
        except OSError:
            pass
    return threads, switches


def library_pss(pid):
    """{mapped file: (PSS KiB, private KiB)} from /proc/PID/smaps, biggest PSS first."""
    totals = {}
    name = None
    with open("/proc/%d/smaps" % pid) as file:
        for line in file:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                parts = line.split()
                name = parts[5] if len(parts) >= 6 else "[anonymous]"
                totals.setdefault(name, [0, 0])
            elif first == "Pss:":
                totals[name][0] += int(line.split()[1])
            elif first in ("Private_Clean:", "Private_Dirty:"):
                totals[name][1] += int(line.split()[1])
    return sorted(((k, tuple(v)) for k, v in totals.items()), key=lambda item: -item[1][0])


class Sampler:
    """Samples a process's USS and RSS every ~50 ms on a thread, keeping the peaks; also the USS of
    its download helper while one runs, alone and added to the process's at the same moment."""

    def __init__(self, pid, period=0.05):
        self.pid = pid
        self.period = period
        self.peak_helper_uss = 0
        self.peak_total_uss = 0
        self.peak_uss = 0
        self.peak_rss = 0
        self.peak_anonymous = 0
        self.peak_uss_at = 0.0  # time.time() of the sample with the peak USS
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                values = smaps_rollup(self.pid)
            except (OSError, ValueError):
                return  # the process has ended
            if values["USS"] > self.peak_uss:
                self.peak_uss = values["USS"]
                self.peak_uss_at = time.time()
            helper_uss = 0
            for child in children(self.pid):
                if named(child, "tessald-fetch"):
                    try:
                        helper_uss += smaps_rollup(child)["USS"]
                    except (OSError, ValueError):
                        pass  # it has just ended
            self.peak_helper_uss = max(self.peak_helper_uss, helper_uss)
            self.peak_total_uss = max(self.peak_total_uss, values["USS"] + helper_uss)
            self.peak_rss = max(self.peak_rss, values.get("Rss", 0))
            self.peak_anonymous = max(self.peak_anonymous, values.get("Anonymous", 0))
            self.samples += 1
            self._stop.wait(self.period)

    def stop(self):
        self._stop.set()
        self._thread.join()


def run_timed(command, sample=None, **kwargs):
    """Runs `command`; returns (wall seconds, user+sys CPU seconds, status, context switches).
    With `sample` (a list), a Sampler of the process is appended to it once the process has ended."""
    start = time.monotonic()
    process = subprocess.Popen(command, **kwargs)
    sampler = Sampler(process.pid) if sample is not None else None
    _, status, usage = os.wait4(process.pid, 0)
    if sampler is not None:
        sampler.stop()
        sample.append(sampler)
    process.returncode = os.waitstatus_to_exitcode(status)
    return (time.monotonic() - start, usage.ru_utime + usage.ru_stime, process.returncode,
            usage.ru_nvcsw + usage.ru_nivcsw)


# --- nginx ------------------------------------------------------------------------------------

class Nginx:
    """nginx (Debian's nginx-light) serving `root` on 127.0.0.1, with its own config and prefix."""

    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="tessald-bench-nginx-")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        config = os.path.join(self.dir, "nginx.conf")
        with open(config, "w") as file:
            file.write("""user root;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
  }
}
""" % {"dir": self.dir, "port": self.port, "root": root})
        self.process = subprocess.Popen(["nginx", "-p", self.dir, "-c", config, "-g", "daemon off;"],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("nginx did not start on 127.0.0.1:%d" % self.port)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)  # graceful: the master ends its workers
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class ImageSite:
    """Sparse images ({file name: bytes}) in a temp dir of their own, served by nginx on 127.0.0.1:
    nginx serves the holes as zeros. Closing stops nginx and removes the dir."""

    def __init__(self, images):
        self.www = tempfile.mkdtemp(prefix="tessald-bench-www-")
        try:
            for name, size in images.items():
                with open(os.path.join(self.www, name), "wb") as file:
                    file.truncate(size)
            os.chmod(self.www, 0o755)
            self.nginx = Nginx(self.www)
        except BaseException:
            shutil.rmtree(self.www, ignore_errors=True)
            raise

    def url(self, name):
        return self.nginx.url(name)

    def close(self):
        self.nginx.close()
        shutil.rmtree(self.www, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- the two sides of the update --------------------------------------------------------------

def make_sandbox():
    import sandbox
    box = sandbox.Sandbox(mount_point="/", image_size=1)  # sda2 is running: the update writes sda3
    box.write("bin/lsblk", TIMING_LSBLK.encode(), mode=0o755)
    # The boot switch comes after dd and the slot's flush: its start ends the write phase.
    wrapper = sandbox.GRUB_WRAPPER.replace("#!/bin/sh\n", "#!/bin/sh\ndate +%s.%N > /tmp/grub.time\n", 1)
    box.write("bin/grub2-set-default", wrapper.encode(), mode=0o755)
    box.write("bin/dd", TIMING_DD.encode(), mode=0o755)
    return box


def started_sandbox():
    """A fresh sandbox with the daemon serving in it; closed again when the daemon does not start."""
    box = make_sandbox()
    try:
        box.start()
        if not box.wait_for_socket():
            raise RuntimeError("tessald did not start: " + box.stderr())
    except BaseException:
        box.close()
        raise
    return box


def daemon_pid(box, timeout=10):
    """The daemon's pid on the host."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            inside = int(box.read("state/daemon-pid"))
            return box.processes()[inside][0]
        except (OSError, ValueError, KeyError):
            time.sleep(0.02)
    raise RuntimeError("the sandboxed daemon has no pid")


def tessald_update(tessalctl, url, size):
    """One whole update by the sandboxed daemon; returns its figures."""
    os.sync()  # start from a disk with nothing of the previous run left to write back
    with started_sandbox() as box:
        pid = daemon_pid(box)
        with open("/proc/%d/stat" % pid) as file:
            cpu_before = cpu_with_children(file.read())
        switches_before = task_totals(pid)[1]
        sampler = Sampler(pid)
        wall_start = time.time()
        start = time.monotonic()
        called = subprocess.run([tessalctl, "update", url, "--version", "bench", "--socket", box.socket_path,
                                 "--timeout", "600"], capture_output=True, text=True)
        whole = time.monotonic() - start
        sampler.stop()
        box.wait_for_exit(timeout=30)
        if called.returncode != 0:
            raise RuntimeError("tessalctl: %d %s\n%s" % (called.returncode, called.stderr, box.stderr()))
        written = os.path.getsize(box.path("dev/sda3"))
        if written != size:
            raise RuntimeError("slot B holds %d bytes, not %d" % (written, size))
        download = float(box.read("tmp/lsblk.time")) - wall_start
        write = float(box.read("tmp/grub.time")) - wall_start - download
        dd = float(box.read("tmp/dd.end")) - float(box.read("tmp/dd.start"))
        # The download helper has been reaped by the time lsblk runs, so its CPU is in the daemon's
        # children's share.
        download_cpu = cpu_with_children(box.read("tmp/daemon.stat").decode()) - cpu_before
        switches = switches_in(box.read("tmp/daemon.tasks").decode()) - switches_before
        return {"whole": whole, "download": download, "download_cpu": download_cpu, "write": write,
                "dd": dd, "flush": write - dd, "finish": whole - download - write, "wakeups_per_mib": switches / (size / MIB), "peak_uss_at": sampler.peak_uss_at - wall_start,
                "peak_uss_kib": sampler.peak_uss, "peak_rss_kib": sampler.peak_rss,
                "peak_helper_uss_kib": sampler.peak_helper_uss, "peak_total_uss_kib": sampler.peak_total_uss,
                "peak_anonymous_kib": sampler.peak_anonymous, "samples": sampler.samples}


def by_hand_update(url, size):
    """The same update by hand: curl -o, dd, sync of the slot, rm, sync, in a temp dir on the
    sandbox's file system."""
    os.sync()
    work = tempfile.mkdtemp(prefix="tessald-bench-hand-")
    try:
        image = os.path.join(work, "update.img")
        slot = os.path.join(work, "sda3")
        with open(slot, "wb") as file:
            file.write(b"old slot B contents\n")
        curl_memory = []
        download, download_cpu, status, switches = run_timed(["curl", "-sS", "-o", image, url], sample=curl_memory)
        if status != 0:
            raise RuntimeError("curl failed: %d" % status)
        phases = []
        # `sync FILE` flushes that one file, as the daemon flushes the slot before the boot switch.
        for command in (["dd", "if=" + image, "of=" + slot, "bs=8M", "status=none"], ["sync", slot], ["rm", image],
                        ["sync"]):
            seconds, _, status, _ = run_timed(command)
            if status != 0:
                raise RuntimeError("%s failed: %d" % (command[0], status))
            phases.append(seconds)
        if os.path.getsize(slot) != size:
            raise RuntimeError("the slot file by hand holds the wrong size")
        return {"whole": download + sum(phases), "download": download, "download_cpu": download_cpu,
                "write": phases[0] + phases[1], "dd": phases[0], "flush": phases[1], "finish": phases[2] + phases[3],
                "wakeups_per_mib": switches / (size / MIB), "peak_uss_kib": curl_memory[0].peak_uss}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def median_of(runs, key):
    return statistics.median(run[key] for run in runs)


def ratio_figures(pairs, key):
    """The median of the per-pair ratios a[key] / b[key], and their lowest and highest."""
    ratios = [a[key] / b[key] for a, b in pairs if b[key] > 0]
    return (statistics.median(ratios), min(ratios), max(ratios)) if ratios else (float("nan"),) * 3


def zeros_digest(size):
    """The SHA-256 of `size` zero bytes, as the sparse images served here hold."""
    digest = hashlib.sha256()
    block = bytes(8 * MIB)
    for offset in range(0, size, len(block)):
        digest.update(block[:min(len(block), size - offset)])
    return digest.hexdigest()


def measure_digest(args, site, results):
    """The whole update with a `#sha256=` digest against the same update without one, alternating."""
    size = args.image_mib * MIB
    url = site.url("image-%d.img" % args.image_mib)
    pinned = url + "#sha256=" + zeros_digest(size)
    results["digest_load_before"] = load_average()
    pairs = []
    for index in range(args.pairs):
        a = tessald_update(args.tessalctl, pinned, size)
        b = tessald_update(args.tessalctl, url, size)
        pairs.append((a, b))
        print("  digest pair %d: with a digest whole %.2fs download+check %.2fs | without whole %.2fs download %.2fs; "
              "load %s" % (index + 1, a["whole"], a["download"], b["whole"], b["download"], load_average()),
              file=sys.stderr)
    kept = pairs[1:] if len(pairs) > 1 else pairs
    results["digest"] = {key: (median_of([a for a, _ in kept], key), median_of([b for _, b in kept], key))
                         for key in ("whole", "download")}
    results["digest"]["ratios"] = {key: ratio_figures(kept, key) for key in ("whole", "download")}
    results["digest_pairs"] = len(kept)
    results["digest_load_after"] = load_average()


def measure_update(args, site, results):
    size = args.image_mib * MIB
    results["update_load_before"] = load_average()
    pairs = []
    for index in range(args.pairs):
        a = tessald_update(args.tessalctl, site.url("image-%d.img" % args.image_mib), size)
        b = by_hand_update(site.url("image-%d.img" % args.image_mib), size)
        pairs.append((a, b))
        print("  update pair %d: tessald whole %.2fs download %.2fs cpu %.2fs dd %.2fs flush %.2fs finish %.2fs "
              "peak USS %d KiB at %.2fs | by hand whole %.2fs curl %.2fs cpu %.2fs dd %.2fs sync of the slot %.2fs "
              "rm+sync %.2fs; load %s"
              % (index + 1, a["whole"], a["download"], a["download_cpu"], a["dd"], a["flush"], a["finish"],
                 a["peak_uss_kib"], a["peak_uss_at"], b["whole"], b["download"], b["download_cpu"], b["dd"],
                 b["flush"], b["finish"], load_average()),
              file=sys.stderr)
    kept = pairs[1:] if len(pairs) > 1 else pairs
    tessald = [a for a, _ in kept]
    hand = [b for _, b in kept]
    keys = ("whole", "download", "download_cpu", "wakeups_per_mib", "write", "dd", "flush", "finish")
    results["update"] = {key: (median_of(tessald, key), median_of(hand, key)) for key in keys}
    results["update"]["ratios"] = {key: ratio_figures(kept, key) for key in keys}
    # The page-cache copy's time swings several-fold between identical runs on either side (see
    # bench/results.md), so the fastest run of each side is kept beside the medians.
    results["update"]["fastest"] = {key: (min(a[key] for a in tessald), min(b[key] for b in hand)) for key in keys}
    results["memory"] = {args.image_mib: {"peak_uss_kib": median_of(tessald, "peak_uss_kib"),
                                          "peak_helper_uss_kib": median_of(tessald, "peak_helper_uss_kib"),
                                          "peak_total_uss_kib": median_of(tessald, "peak_total_uss_kib"),
                                          "peak_rss_kib": median_of(tessald, "peak_rss_kib"),
                                          "peak_anonymous_kib": median_of(tessald, "peak_anonymous_kib"),
                                          "max_peak_uss_kib": max(a["peak_uss_kib"] for a in tessald),
                                          "curl_peak_uss_kib": median_of(hand, "peak_uss_kib"),
                                          "runs": len(tessald)}}
    results["update_pairs"] = len(kept)
    results["update_load_after"] = load_average()


def measure_big_memory(args, site, results):
    size = args.big_mib * MIB
    runs = [tessald_update(args.tessalctl, site.url("image-%d.img" % args.big_mib), size) for _ in range(args.big_runs)]
    for run in runs:
        print("  %d MiB update: whole %.2fs download %.2fs peak USS %d KiB at %.2fs, helper %d KiB, together %d KiB; "
              "peak RSS %d KiB (%d samples)"
              % (args.big_mib, run["whole"], run["download"], run["peak_uss_kib"], run["peak_uss_at"],
                 run["peak_helper_uss_kib"], run["peak_total_uss_kib"], run["peak_rss_kib"], run["samples"]),
              file=sys.stderr)
    results.setdefault("memory", {})[args.big_mib] = {
        "peak_uss_kib": median_of(runs, "peak_uss_kib"), "peak_rss_kib": median_of(runs, "peak_rss_kib"),
        "peak_helper_uss_kib": median_of(runs, "peak_helper_uss_kib"),
        "peak_total_uss_kib": median_of(runs, "peak_total_uss_kib"),
        "peak_anonymous_kib": median_of(runs, "peak_anonymous_kib"),
        "max_peak_uss_kib": max(run["peak_uss_kib"] for run in runs), "runs": len(runs)}
    results["memory_load_after"] = load_average()


# --- idle cost --------------------------------------------------------------------------------

def idle_figures(pid, seconds):
    threads_before, switches_before = task_totals(pid)
    cpu_before = read_cpu(pid)
    time.sleep(seconds)
    threads, switches = task_totals(pid)
    rollup = smaps_rollup(pid)
    return {"threads": threads, "wakeups": switches - switches_before, "cpu_s": read_cpu(pid) - cpu_before,
            "uss_kib": rollup["USS"], "pss_kib": rollup.get("Pss", 0), "rss_kib": rollup.get("Rss", 0),
            "libraries": library_pss(pid)[:12]}


class ReferenceServer:
    """The libgrpc++ agent.OS server on a Unix socket in its own temp dir, stopped by pid."""

    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="tessald-bench-grpc-")
        self.socket_path = os.path.join(self.dir, "agent.sock")
        self.process = subprocess.Popen([binary, self.socket_path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self.process.stdout.readline().strip() != b"ready":
            self.close()
            raise RuntimeError("the reference server did not start")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def measure_idle(args, results):
    with contextlib.closing(ReferenceServer(args.reference_server)) as reference, started_sandbox() as box:
        pid = daemon_pid(box)
        time.sleep(1)  # past start-up
        results["idle_load_before"] = load_average()
        results["idle"] = {"tessald": idle_figures(pid, args.idle_seconds),
                           "libgrpc++ server": idle_figures(reference.process.pid, args.idle_seconds)}
        results["idle_seconds"] = args.idle_seconds


# --- the RPC fast-error path ------------------------------------------------------------------

def rpc_load(binary, socket_path, connections, in_flight, measure_seconds):
    out = subprocess.run([binary, socket_path, str(connections), str(in_flight), "0.5", str(measure_seconds)],
                         capture_output=True, text=True, timeout=measure_seconds + 60)
    if out.returncode != 0:
        raise RuntimeError("rpc_load failed: " + out.stderr)
    line = out.stdout.strip()
    figures = {}
    for key in ("calls_per_s", "p50_us", "p99_us", "completed", "status2", "refused", "other"):
        figures[key] = float(line.split(key + "=", 1)[1].split()[0])
    figures["status2_per_s"] = figures["status2"] / measure_seconds
    figures["message"] = line.split("message=", 1)[1].split(" other_message=")[0]
    figures["other_message"] = line.split("other_message=", 1)[1]
    return figures


def measure_rpc(args, results):
    with contextlib.closing(ReferenceServer(args.reference_server)) as reference, started_sandbox() as box:
        results["rpc_load_before"] = load_average()
        results["rpc"] = {}
        for connections, in_flight in ((1, 1), (4, 16)):
            pairs = []
            for _ in range(args.pairs):
                a = rpc_load(args.rpc_load, box.socket_path, connections, in_flight, args.rpc_seconds)
                b = rpc_load(args.rpc_load, reference.socket_path, connections, in_flight, args.rpc_seconds)
                pairs.append((a, b))
                print("  rpc %dx%d: tessald %.0f/s p50 %dus p99 %dus refused %d | libgrpc++ %.0f/s p50 %dus p99 %dus"
                      % (connections, in_flight, a["calls_per_s"], a["p50_us"], a["p99_us"], a["refused"],
                         b["calls_per_s"], b["p50_us"], b["p99_us"]), file=sys.stderr)
            kept = pairs[1:] if len(pairs) > 1 else pairs
            entry = {}
            for key in ("calls_per_s", "status2_per_s", "p50_us", "p99_us"):
                entry[key] = (statistics.median(a[key] for a, _ in kept), statistics.median(b[key] for _, b in kept))
                entry[key + "_ratio"] = statistics.median(a[key] / b[key] for a, b in kept if b[key] > 0)
            entry["refused"] = (sum(a["refused"] for a, _ in kept), sum(a["completed"] for a, _ in kept))
            entry["other"] = (sum(a["other"] for a, _ in kept), sum(b["other"] for _, b in kept))
            entry["messages"] = (kept[0][0]["message"], kept[0][1]["message"])
            entry["other_messages"] = (kept[0][0]["other_message"], kept[0][1]["other_message"])
            results["rpc"]["%dx%d" % (connections, in_flight)] = entry
        results["rpc_pairs"] = args.pairs - 1 if args.pairs > 1 else args.pairs
        results["rpc_load_after"] = load_average()


# --- the table --------------------------------------------------------------------------------

def ratio_row(label, values, unit, ratios, notes):
    """A table row: both medians, the median ratio and, in the notes, the pairs' spread."""
    shown = [("%.2f %s" % (value, unit)).strip() for value in values]
    return (label, shown[0], shown[1], "%.2f×" % ratios[0], "%s; pairs %.2f–%.2f×" % (notes, ratios[1], ratios[2]))


def print_table(results):
    rows = []
    if "update" in results:
        u = results["update"]
        n = results["update_pairs"]
        for key, label, unit in (("whole", "whole update %d MiB (wall)" % results["image_mib"], "s"),
                                 ("download", "download alone (wall)", "s"),
                                 ("download_cpu", "download CPU (user+sys)", "s"),
                                 ("wakeups_per_mib", "download context switches per MiB", ""),
                                 ("write", "lsblk + dd + slot flush / dd + sync of the slot", "s"),
                                 ("dd", "dd alone", "s"),
                                 ("flush", "slot flush / sync of the slot", "s"),
                                 ("finish", "boot switch + rm + sync + restart / rm + sync", "s")):
            fastest = u["fastest"][key]
            rows.append(ratio_row(label, u[key], unit, u["ratios"][key], "by hand / curl, %d pairs; fastest %.2f / %.2f%s"
                                  % (n, fastest[0], fastest[1], (" " + unit).rstrip())))
    if "digest" in results:
        d = results["digest"]
        n = results["digest_pairs"]
        rows.append(ratio_row("whole update with a sha256 digest / without", d["whole"], "s", d["ratios"]["whole"],
                              "tessald both, %d pairs" % n))
        rows.append(ratio_row("download + digest check / download", d["download"], "s", d["ratios"]["download"],
                              "tessald both, %d pairs" % n))
    for mib, m in sorted(results.get("memory", {}).items()):
        rows.append(("peak USS, %d MiB image" % mib, "%.0f KiB" % m["peak_uss_kib"], "", "",
                     "median of %d runs, max %d KiB" % (m["runs"], m["max_peak_uss_kib"])))
        rows.append(("peak USS of the download helper, %d MiB image" % mib, "%.0f KiB" % m["peak_helper_uss_kib"],
                     "", "", "tessald-fetch, alive for the download only"))
        curl = m.get("curl_peak_uss_kib")
        rows.append(("peak USS, daemon + helper, %d MiB image" % mib, "%.0f KiB" % m["peak_total_uss_kib"],
                     "%.0f KiB" % curl if curl else "", "", "summed at each sample; peer: curl -o"))
        rows.append(("peak RSS, %d MiB image" % mib, "%.0f KiB" % m["peak_rss_kib"], "", "", ""))
        rows.append(("peak anonymous, %d MiB image" % mib, "%.0f KiB" % m["peak_anonymous_kib"], "", "",
                     "heap + stacks: what the download itself holds"))
    if "idle" in results:
        a = results["idle"]["tessald"]
        b = results["idle"]["libgrpc++ server"]
        s = results["idle_seconds"]
        for key, label, fmt in (("threads", "idle threads", "%d"), ("wakeups", "idle wake-ups / %ds" % s, "%d"),
                                ("cpu_s", "idle CPU / %ds" % s, "%.2f s"), ("uss_kib", "idle USS", "%d KiB"),
                                ("pss_kib", "idle PSS", "%d KiB")):
            rows.append((label, fmt % a[key], fmt % b[key], "", "peer: libgrpc++ server"))
    for config, e in results.get("rpc", {}).items():
        rows.append(("RPC %s calls/s" % config, "%.0f" % e["calls_per_s"][0], "%.0f" % e["calls_per_s"][1],
                     "%.2f×" % e["calls_per_s_ratio"], "tessald refused %d of %d" % e["refused"]))
        rows.append(("RPC %s calls/s, status 2 only" % config, "%.0f" % e["status2_per_s"][0],
                     "%.0f" % e["status2_per_s"][1], "%.2f×" % e["status2_per_s_ratio"], "refused calls left out"))
        rows.append(("RPC %s p50" % config, "%d µs" % e["p50_us"][0], "%d µs" % e["p50_us"][1],
                     "%.2f×" % e["p50_us_ratio"], "libgrpc++ server"))
        rows.append(("RPC %s p99" % config, "%d µs" % e["p99_us"][0], "%d µs" % e["p99_us"][1],
                     "%.2f×" % e["p99_us_ratio"], "%d pairs" % results["rpc_pairs"]))
    print("| figure | tessald | peer | ratio | notes |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    if "memory" in results and len(results["memory"]) > 1:
        for key in ("peak_uss_kib", "peak_total_uss_kib", "peak_rss_kib", "peak_anonymous_kib"):
            peaks = [m[key] for m in results["memory"].values()]
            print("\n" if key == "peak_uss_kib" else "", end="")
            print("%s equal across image sizes (within 256 KiB): %s"
                  % (key, "yes" if max(peaks) - min(peaks) <= 256 else "no (%d .. %d)" % (min(peaks), max(peaks))))
    if "idle" in results:
        for who, figures in results["idle"].items():
            print("\nbiggest PSS by mapping, %s:" % who)
            for name, (pss, private) in figures["libraries"][:8]:
                # Inside the sandbox the paths carry its root's prefix.
                shown = name.split("/root/", 1)[1] if "/tessald-e2e-" in name else name
                print("  %6d KiB PSS %6d KiB private  %s" % (pss, private, shown))
    for config, e in results.get("rpc", {}).items():
        print("\nRPC %s messages: tessald %s / libgrpc++ %s; other statuses: tessald %d, libgrpc++ %d %s"
              % ((config,) + e["messages"] + e["other"] + (e["other_messages"][0],)))


def locate_binaries(args):
    """Points `args` (tessalctl, reference_server, rpc_load) and the sandbox (the daemon and its
    helper) at the binaries of --build and --grpc-build."""
    build = os.path.abspath(args.build)
    grpc_build = os.path.abspath(args.grpc_build)
    os.environ["TESSALD_BINARY"] = os.path.join(build, "tessald")
    args.tessalctl = os.path.join(build, "cmd/tessalctl/tessalctl")
    args.reference_server = os.path.join(grpc_build, "grpc_reference_server")
    args.rpc_load = os.path.join(grpc_build, "rpc_load")
    sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--grpc-build", required=True)
    parser.add_argument("--pairs", type=int, default=6)
    parser.add_argument("--image-mib", type=int, default=1024)
    parser.add_argument("--big-mib", type=int, default=4096)
    parser.add_argument("--big-runs", type=int, default=2)
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--rpc-seconds", type=float, default=2)
    parser.add_argument("--skip", default="")
    parser.add_argument("--json")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("compare.py: the sandbox needs root")
    locate_binaries(args)
    skip = set(filter(None, args.skip.split(",")))

    results = {"machine": machine_line(), "image_mib": args.image_mib}
    print("machine: " + results["machine"])
    site = None
    try:
        if not {"update", "digest", "memory"} <= skip:
            site = ImageSite({"image-%d.img" % mib: mib * MIB for mib in (args.image_mib, args.big_mib)})
        if "update" not in skip:
            measure_update(args, site, results)
        if "digest" not in skip:
            measure_digest(args, site, results)
        if "memory" not in skip:
            measure_big_memory(args, site, results)
        if "idle" not in skip:
            measure_idle(args, results)
        if "rpc" not in skip:
            measure_rpc(args, results)
    finally:
        if site is not None:
            site.close()
    results["load_after"] = load_average()
    print_table(results)
    loads = [(label, results[key]) for label, key in (
        ("update: start", "update_load_before"), ("update: end", "update_load_after"),
        ("digest: start", "digest_load_before"), ("digest: end", "digest_load_after"),
        ("4 GiB runs: end", "memory_load_after"), ("idle: start", "idle_load_before"),
        ("RPC: start", "rpc_load_before"), ("RPC: end", "rpc_load_after")) if key in results]
    print("\nload average " + "; ".join("%s %s" % item for item in loads) + "; at the end " + results["load_after"])
    if args.json:
        with open(args.json, "w") as file:
            json.dump(results, file, indent=1, default=str)


if __name__ == "__main__":
    main()
