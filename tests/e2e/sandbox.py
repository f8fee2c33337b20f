"""A sandboxed A/B machine for running the real tessald binary.

Each Sandbox owns a host-side work directory that stands in for the machine's disks and state:
run/ is mounted as /run, persist/ as /persist, boot/ as /boot, and dev/ (holding null, zero,
urandom and the slot files sda2 and sda3) as /dev, inside a private root file system that shares
the host's /usr and /etc read-only, with the download helper and the decompressor laid over /usr/libexec and, when the
test gives trusted keys, etc/ (etc/tessald/trusted-keys) laid over /etc. tessald runs
there inside fresh mount and PID namespaces (unshare), so its restart only ends that namespace,
and nothing it does reaches the host's own devices, /run, /persist or /boot. The work directory
stays on the host side so tests can inspect it after the namespace is gone. The sandbox's init can restart the daemon when it ends, as a
service manager would, and can hand it standard streams on a pipe whose reader is gone.
Other programs (tessalctl) run inside it through Sandbox.inside, so that the fixed paths they open
are the sandbox's; Sandbox.run_from picks the slot the machine runs from at its next start.
"""

import base64
import hashlib
import http.server
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
# The sandbox's trusted-key directory, below its work directory; /etc/tessald/trusted-keys inside.
TRUSTED_KEYS = "etc/tessald/trusted-keys"
# The device of each boot entry, as seen inside.
SLOT_DEVICES = {"A": "/dev/sda2", "B": "/dev/sda3"}

# Runs as PID 1 of the new namespaces: builds the private root, then starts tessald and waits.
INIT_SCRIPT = r"""#!/bin/sh
set -eu
work="$1"; shift
if [ "$$" != 1 ] || [ "$(readlink /proc/self/ns/pid)" = "pid:[4026531836]" ]; then
  echo "sandbox: refusing to run outside a fresh PID namespace" >&2
  exit 97
fi
mount --make-rprivate /
root="$work/root"
# The source the mount table shows for / (a slot's device when the test names one).
mount -t tmpfs -o mode=0755 "$(cat "$work/state/root-source")" "$root"
mkdir -p "$root/usr" "$root/etc" "$root/proc" "$root/dev" "$root/run" "$root/persist" "$root/boot" \
         "$root/tmp" "$root/opt/tessald/bin"
for link in bin sbin lib lib64; do
  [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"
done
mount --rbind /usr "$root/usr"; mount -o remount,bind,ro "$root/usr"
mount --rbind /etc "$root/etc"; mount -o remount,bind,ro "$root/etc"
# Files the test lays over the host's /etc (the trusted keys), read-only like it.
if [ -d "$work/etc" ]; then mount -t overlay sandbox-etc -o "lowerdir=$work/etc:/etc" "$root/etc"; fi
for node in null zero urandom; do mount --bind "/dev/$node" "$work/dev/$node"; done
mount --bind "$work/dev" "$root/dev"
mount --bind "$work/run" "$root/run"
mount --bind "$work/persist" "$root/persist"
mount --bind "$work/boot" "$root/boot"
mount --bind "$work/tmp" "$root/tmp"
mount --bind "$work/bin" "$root/opt/tessald/bin"
# The download helper and the decompressor sit where the daemon looks for them, over the host's own /usr/libexec.
mount -t overlay sandbox-libexec -o "lowerdir=$work/libexec:/usr/libexec" "$root/usr/libexec"
mount -t proc proc "$root/proc"
echo ready > "$work/state/namespace-ready"
# The daemon's streams: files the tests read, or a pipe whose reader is already gone.
exec 6>> "$work/state/stdout" 7>> "$work/state/stderr"
if [ -s "$work/state/unread" ]; then
  fifo="$work/state/unread.fifo"
  mkfifo "$fifo"
  exec 5<> "$fifo"  # a reader for a moment, so that opening the write end does not block
  exec 8> "$fifo"
  exec 5<&-
  if grep -qx stdout "$work/state/unread"; then exec 6>&8; fi
  if grep -qx stderr "$work/state/unread"; then exec 7>&8; fi
  exec 8>&-
fi
# Like a service manager that restarts the daemon when it ends, up to the given number of runs.
runs=$(cat "$work/state/runs")
run=1
set +e
while :; do
  env -i PATH=/opt/tessald/bin:/usr/sbin:/usr/bin TZ="${TZ:-UTC}" \
    chroot "$root" "$@" >&6 2>&7 6>&- 7>&- &
  daemon=$!
  echo "$daemon" > "$work/state/daemon-pid"
  wait "$daemon"
  status=$?
  echo "$status" >> "$work/state/daemon-exits"
  [ "$run" -lt "$runs" ] || break
  run=$((run + 1))
done
# Written whole under its final name: a reader never finds it empty.
echo "$status" > "$work/state/daemon-exit.part" && mv "$work/state/daemon-exit.part" "$work/state/daemon-exit"
"""

# Prints the mount point the test chose, and records every question.
FAKE_LSBLK = """#!/bin/sh
echo "$@" >> /tmp/lsblk.calls
cat /opt/tessald/bin/mountpoint
"""

# The boot-default switch is Debian's real grub-set-default, editing this sandbox's /boot. That
# script exits 0 even when grub-editenv fails, so the wrapper checks what was saved.
GRUB_WRAPPER = """#!/bin/sh
echo "$@" >> /tmp/grub.calls
/usr/sbin/grub-set-default "$@" || exit
if ! /usr/bin/grub-editenv /boot/grub/grubenv list 2>/dev/null | grep -qx "saved_entry=$1"; then
  echo "grub2-set-default: saved_entry is not $1"
  exit 1
fi
"""


def wait_until(ready, timeout=15):
    """Polls `ready` until it holds (True) or `timeout` seconds have passed (False)."""
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def run_on_terminal(command, timeout=120, echo=None):
    """Runs `command` with its standard error on a new pseudo-terminal, as on an administrator's
    terminal; returns (exit status, stdout, everything the terminal received). `echo`, when given,
    gets each piece the terminal receives as it arrives."""
    master, slave = pty.openpty()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    received = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                if process.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the last holder of the terminal's other side has gone
                break
            if not chunk:
                break
            received += chunk
            if echo is not None:
                echo(chunk)
        process.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
    with process.stdout:
        return process.returncode, process.stdout.read().decode(), received.decode()


def tessald_binary():
    return os.environ.get("TESSALD_BINARY", os.path.join(REPO, "build", "tessald"))


def fetch_binary():
    """The download helper, built next to the daemon."""
    return os.path.join(os.path.dirname(tessald_binary()), "tessald-fetch")


def unpack_binary():
    """The decompressor, built next to the daemon."""
    return os.path.join(os.path.dirname(tessald_binary()), "tessald-unpack")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class ImageServer:
    """Serves files from a directory on 127.0.0.1; anything else is 404. With `login` (user,
    password), only a request carrying that Basic login is served; any other gets 401. With
    `rate` (bytes per second), bodies go out at about that pace, in 64 KiB pieces. `paths` lists
    the paths requested, in order."""

    def __init__(self, directory, login=None, rate=None):
        expected = None
        if login is not None:
            expected = "Basic " + base64.b64encode(("%s:%s" % login).encode()).decode()
        self.paths = []
        handler = lambda *args: _QuietHandler(*args, directory=directory, expected_authorization=expected, rate=rate,
                                              paths=self.paths)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, expected_authorization=None, rate=None, paths=None, **kwargs):
        self.expected_authorization = expected_authorization
        self.rate = rate
        self.paths = paths if paths is not None else []
        super().__init__(*args, **kwargs)

    def copyfile(self, source, outputfile):
        if self.rate is None:
            return super().copyfile(source, outputfile)
        piece = 64 * 1024
        for block in iter(lambda: source.read(piece), b""):
            outputfile.write(block)
            time.sleep(len(block) / self.rate)

    def do_GET(self):
        self.paths.append(self.path)
        if self.expected_authorization and self.headers.get("Authorization") != self.expected_authorization:
            self.send_response(401, "Unauthorized")
            self.send_header("WWW-Authenticate", 'Basic realm="images"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


class Sandbox:
    """One sandboxed machine. Use as a context manager; it stops whatever it started."""

    def __init__(self, mount_point="/", image_size=3 * 1024 * 1024 + 4321, runs=1, unread=(), image_login=None,
                 image_rate=None, trusted_keys=None):
        """`runs`: how often the sandbox's init starts the daemon, restarting it when it ends.
        `unread`: the daemon's streams ("stdout", "stderr") that go to a pipe nobody reads.
        `image_login`: (user, password) the image server requires as a Basic login.
        `image_rate`: bytes per second the image server sends bodies at (None: as fast as it can).
        `trusted_keys`: {file name: bytes} for the machine's /etc/tessald/trusted-keys."""
        self.work = tempfile.mkdtemp(prefix="tessald-e2e-")
        for name in ("root", "run", "persist", "boot/grub", "dev", "tmp", "bin", "state", "www", "libexec/tessald"):
            os.makedirs(os.path.join(self.work, name), exist_ok=True)
        for node in ("null", "zero", "urandom"):
            open(self.path("dev", node), "wb").close()
        self.write("dev/sda2", b"old slot A contents\n")
        self.write("dev/sda3", b"old slot B contents\n")
        subprocess.run(["grub-editenv", self.path("boot/grub/grubenv"), "create"], check=True)
        subprocess.run(["grub-editenv", self.path("boot/grub/grubenv"), "set", "saved_entry=A"], check=True)
        self.write("bin/lsblk", FAKE_LSBLK.encode(), mode=0o755)
        self.write("bin/grub2-set-default", GRUB_WRAPPER.encode(), mode=0o755)
        self.set_mount_point(mount_point)
        # The mount table agrees with lsblk on the running slot: the daemon refuses an update while
        # it cannot tell which slot runs.
        self.write("state/root-source", (SLOT_DEVICES["A" if mount_point.strip() == "/" else "B"] + "\n").encode())
        shutil.copy2(tessald_binary(), self.path("bin/tessald"))
        shutil.copy2(fetch_binary(), self.path("libexec/tessald/tessald-fetch"))
        shutil.copy2(unpack_binary(), self.path("libexec/tessald/tessald-unpack"))
        self.write("state/init.sh", INIT_SCRIPT.encode(), mode=0o755)
        self.write("state/runs", b"%d\n" % runs)
        self.write("state/unread", "".join(name + "\n" for name in unread).encode())
        if trusted_keys is not None:
            os.makedirs(self.path(TRUSTED_KEYS), exist_ok=True)
            for name, data in trusted_keys.items():
                self.write(os.path.join(TRUSTED_KEYS, name), data)
        self.write("www/image.img", os.urandom(image_size))
        self.images = ImageServer(self.path("www"), login=image_login, rate=image_rate)
        self.process = None

    # --- files of the sandboxed machine, as seen from the host ---

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, relative, data, mode=0o644):
        with open(self.path(relative), "wb") as file:
            file.write(data)
        os.chmod(self.path(relative), mode)

    def read(self, relative):
        with open(self.path(relative), "rb") as file:
            return file.read()

    def exists(self, relative):
        return os.path.lexists(self.path(relative))

    def set_mount_point(self, mount_point):
        self.write("bin/mountpoint", (mount_point + "\n").encode())

    def run_from(self, entry):
        """From the next start, slot `entry` ("A" or "B") is the machine's root, as when GRUB boots
        it: lsblk shows /dev/sda2 mounted at / for A and nowhere for B, and the mount table shows /
        on the slot's device, as the kernel shows a root partition, so that tessalctl status and the
        daemon's live state find that slot running. The slots stay files on the host side."""
        self.set_mount_point({"A": "/", "B": ""}[entry])
        self.write("state/root-source", (SLOT_DEVICES[entry] + "\n").encode())

    def grubenv(self):
        out = subprocess.run(["grub-editenv", self.path("boot/grub/grubenv"), "list"],
                             check=True, capture_output=True, text=True).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    @property
    def socket_path(self):
        return self.path("run/tessald/tessald.sock")

    def stdout(self):
        return self.read("state/stdout").decode() if self.exists("state/stdout") else ""

    def stderr(self):
        return self.read("state/stderr").decode() if self.exists("state/stderr") else ""

    # --- the daemon ---

    def start(self, as_user=None, group=None, wrapper=()):
        """Starts tessald in fresh namespaces. `as_user`/`group` run it with other ids; `wrapper`
        is a command (as seen inside the sandbox) that runs the daemon, such as a tracer."""
        if self.process is not None:  # the machine starts again: the last run's end is history
            self.stop()
            if self.exists("state/daemon-exit"):
                os.remove(self.path("state/daemon-exit"))
        command = list(wrapper) + ["/opt/tessald/bin/tessald"]
        if as_user is not None or group is not None:
            ids = ["setpriv"]
            if as_user is not None:
                ids.append("--reuid=%d" % as_user)
            ids += ["--regid=%d" % (group if group is not None else as_user), "--clear-groups"]
            command = ids + command
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--pid", "--fork", "--kill-child=SIGKILL",
             "/bin/sh", self.path("state/init.sh"), self.work] + command,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def inside(self, command, own_processes=True):
        """The command line that runs `command` (a program and its arguments as seen inside) in
        this sandbox's mount namespace, chrooted to its private root with the daemon's environment,
        so that every fixed path it opens (/run/tessald, /boot, /dev, /etc) is the sandbox's, never
        the host's. With `own_processes` it also joins the sandbox's PID namespace, which /proc
        inside needs (the mount table, /proc/self) and whose end, the machine's restart, ends it
        too; without, it outlives the restart but finds no /proc/self."""
        init = self.processes().get(1)
        if init is None:
            raise RuntimeError("the sandboxed machine is not running")
        # A process sharing the host's mount namespace would give the command the host's paths.
        if os.readlink("/proc/%d/ns/mnt" % init[0]) == os.readlink("/proc/self/ns/mnt"):
            raise RuntimeError("refusing to run inside: the sandbox's init shares the host's mount namespace")
        return (["nsenter", "--target", str(init[0]), "--mount"] + (["--pid"] if own_processes else [])
                + ["chroot", self.path("root"), "/usr/bin/env", "-i", "PATH=/opt/tessald/bin:/usr/sbin:/usr/bin",
                   "TZ=" + os.environ.get("TZ", "UTC")] + list(command))

    def wait_for_socket(self, timeout=15, starts=1):
        """Waits until the daemon has logged its start `starts` times and its socket exists; with
        starts=0, when the log is not readable, only for the socket."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.socket_path) and self.stderr().count("tessald start serving") >= starts:
                return True
            if self.process.poll() is not None or self.exists("state/daemon-exit"):
                return False
            time.sleep(0.02)
        return False

    def wait_for_exit(self, timeout=30):
        """Waits for the namespace to end; returns unshare's return code (-1 = killed by SIGHUP)."""
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.process.returncode

    def wait_for_daemon_exit(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.exists("state/daemon-exit"):
                return int(self.read("state/daemon-exit").decode().strip())
            time.sleep(0.02)
        return None

    def daemon_exits(self):
        """The exit statuses of the daemon's runs that have ended, in order."""
        if not self.exists("state/daemon-exits"):
            return []
        return [int(line) for line in self.read("state/daemon-exits").split()]

    def kill_daemon(self, signal_number):
        """Sends `signal_number` to the daemon's current run, found on the host by its pid inside."""
        inside = int(self.read("state/daemon-pid"))
        os.kill(self.processes()[inside][0], signal_number)

    def processes(self):
        """The live processes of the sandbox's PID namespace: {pid inside: (pid on the host, state)}."""
        if self.process is None or self.process.poll() is not None:
            return {}  # the namespace has ended
        namespace = os.readlink("/proc/%d/ns/pid_for_children" % self.process.pid)
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/pid" % entry) != namespace:
                    continue
                with open("/proc/%s/status" % entry) as file:
                    status = dict(line.split(":", 1) for line in file.read().splitlines() if ":" in line)
            except OSError:
                continue  # ended meanwhile
            found[int(status["NSpid"].split()[-1])] = (int(entry), status["State"].split()[0])
        return found

    def running(self, pid):
        """Whether the process `pid` (as numbered inside the sandbox) runs: exists and is no zombie."""
        process = self.processes().get(pid)
        return process is not None and process[1] != "Z"

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            # unshare blocks SIGTERM while its child runs; SIGKILL it and --kill-child ends the
            # namespace with it.
            self.process.kill()
            self.process.wait(timeout=10)
        if self.process is not None:
            self.process.stdout.close()
            self.process.stderr.close()

    def close(self):
        self.stop()
        self.images.close()
        subprocess.run(["umount", "-l", self.path("root")], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class UpdateClient:
    """A real gRPC client (grpcio) with messages generated from our agent.proto."""

    _modules = None

    def __init__(self, socket_path):
        import grpc
        self.grpc = grpc
        agent_pb2 = self._messages()
        self.request_type = agent_pb2.UpdateRequest
        self.channel = grpc.insecure_channel("unix:" + socket_path)
        self.update = self.channel.unary_unary(
            "/agent.OS/Update",
            request_serializer=agent_pb2.UpdateRequest.SerializeToString,
            response_deserializer=agent_pb2.UpdateResponse.FromString)

    @classmethod
    def _messages(cls):
        return _schemas()[0]

    def call(self, image_url, timeout=120, version="e2e", allow_downgrade=False):
        """Returns (response, None) or (None, (status code name, details))."""
        try:
            request = self.request_type(version=version, image_url=image_url)
            if allow_downgrade:
                request.allow_downgrade = True
            response = self.update(request, timeout=timeout)
            return response, None
        except self.grpc.RpcError as error:
            return None, (error.code().name, error.details())

    def close(self):
        self.channel.close()


_generated = None


def _schemas():
    """The Python modules protoc makes of api/agent.proto and api/status.proto."""
    global _generated
    if _generated is None:
        out = tempfile.mkdtemp(prefix="tessald-e2e-proto-")
        try:
            subprocess.run(["protoc", "--python_out=" + out, "-I", os.path.join(REPO, "cmd/agent"),
                            "api/agent.proto", "api/status.proto"], check=True)
            sys.path.insert(0, out)
            from api import agent_pb2, status_pb2
        finally:
            # Both modules are loaded whole: nothing reads the generated files again.
            if out in sys.path:
                sys.path.remove(out)
            shutil.rmtree(out, ignore_errors=True)
        _generated = (agent_pb2, status_pb2)
    return _generated


class StatusWatcher:
    """Follows agent.Status/Watch with grpcio on a thread of its own, keeping every state."""

    def __init__(self, socket_path):
        import grpc
        self.status_pb2 = _schemas()[1]
        self.channel = grpc.insecure_channel("unix:" + socket_path)
        watch = self.channel.unary_stream(
            "/agent.Status/Watch",
            request_serializer=self.status_pb2.WatchRequest.SerializeToString,
            response_deserializer=self.status_pb2.State.FromString)
        self.states = []
        self.ended = None  # (status code name, details) once the stream ended
        self.call = watch(self.status_pb2.WatchRequest())
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        import grpc
        try:
            for state in self.call:
                self.states.append(state)
            self.ended = ("OK", "")
        except grpc.RpcError as error:
            self.ended = (error.code().name, error.details())

    def phase_name(self, state):
        return self.status_pb2.State.Phase.Name(state.phase)

    def wait_for(self, predicate, timeout=30):
        """Waits until some state satisfies `predicate`; that state, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for state in list(self.states):
                if predicate(state):
                    return state
            time.sleep(0.02)
        return None

    def close(self):
        self.call.cancel()
        self.thread.join(timeout=10)
        self.channel.close()
