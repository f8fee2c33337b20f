"""Starts and stops peer_server for the peer tests, and builds the agent messages for clients.

Paths come from the environment that CTest sets: PEER_SERVER (the peer_server binary),
PEER_REPO_ROOT (the source tree, for cmd/agent/api/agent.proto) and PEER_PROTOC (protoc).
"""

import importlib.util
import os
import shutil
import socket
import subprocess
import tempfile
import time

START_LIMIT_S = 10.0
STOP_LIMIT_S = 10.0


def required_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set; run these tests through ctest")
    return value


def wait_until(predicate, limit_s, step_s=0.02):
    """Polls `predicate` until it returns a true value or `limit_s` pass; returns its last value."""
    deadline = time.monotonic() + limit_s
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step_s)


class PeerServer:
    """One peer_server process on a socket in a temp dir of its own.

    mode "real" runs the binary in a new PID namespace (unshare), the only place where the real
    update service, which can restart the machine, may run.
    """

    def __init__(self, mode, *flags):
        self.mode = mode
        self.flags = list(flags)
        self.dir = tempfile.mkdtemp(prefix="peer-")
        self.socket_path = os.path.join(self.dir, "rpc.sock")
        self.marks_dir = os.path.join(self.dir, "marks")
        self.root_dir = os.path.join(self.dir, "root")
        self.log_path = os.path.join(self.dir, "server.log")
        os.mkdir(self.marks_dir)
        os.mkdir(self.root_dir)
        self.process = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        argv = [required_env("PEER_SERVER"), self.socket_path, self.mode,
                f"--marks={self.marks_dir}", *self.flags]
        if self.mode == "real":
            argv = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                    *argv, f"--root={self.root_dir}"]
            # A machine the update may start on: both slots there, and the mount table naming slot
            # A at / (the daemon refuses while it cannot tell the running slot).
            for slot in ("slot_a", "slot_b"):
                with open(os.path.join(self.root_dir, slot), "wb") as file:
                    file.write(b"old " + slot.encode() + b"\n")
            with open(os.path.join(self.root_dir, "mountinfo"), "w") as file:
                file.write("22 1 8:2 / / rw - ext4 %s rw\n" % os.path.join(self.root_dir, "slot_a"))
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)
        if not wait_until(self._accepts, START_LIMIT_S):
            raise RuntimeError(f"peer_server did not start serving: {self.describe()}")

    def _accepts(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"peer_server exited early: {self.describe()}")
        if not os.path.exists(self.socket_path):
            return False
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.settimeout(1.0)
            probe.connect(self.socket_path)
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def describe(self):
        code = None if self.process is None else self.process.poll()
        return f"exit status {code}, output: {self.log()!r}"

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def mark(self, name, limit_s=10.0):
        """The content of marks/<name> once the echo service wrote it, or None after `limit_s`."""
        path = os.path.join(self.marks_dir, name)

        def read():
            try:
                with open(path) as f:
                    return f.read()
            except FileNotFoundError:
                return None

        return wait_until(read, limit_s)

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
            try:
                self.process.wait(STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                pass
            self.process = None
        shutil.rmtree(self.dir, ignore_errors=True)


class AgentMessages:
    """agent_pb2 compiled at test time from the repository's own schema."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="peer-proto-")
        try:
            source_root = os.path.join(required_env("PEER_REPO_ROOT"), "cmd", "agent")
            subprocess.run([required_env("PEER_PROTOC"), "-I", source_root,
                            f"--python_out={self.dir}", "api/agent.proto"],
                           check=True, timeout=60)
            path = os.path.join(self.dir, "api", "agent_pb2.py")
            spec = importlib.util.spec_from_file_location("agent_pb2", path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
        self.UpdateRequest = module.UpdateRequest
        self.UpdateResponse = module.UpdateResponse
