"""Signed images end to end: the real daemon in its sandbox (see sandbox.py) with keys and
signatures made by the real minisign in /etc/tessald/trusted-keys.

Run as root with /usr/bin/python3; TESSALD_BINARY names the binary under test.
"""

import os
import signal
import subprocess
import tempfile
import unittest

from sandbox import Sandbox, UpdateClient, sha256
from test_e2e import log_messages

KEYS = "/etc/tessald/trusted-keys"


class MinisignKey:
    """A key pair the real minisign made in `directory`; `id` as minisign prints it."""

    def __init__(self, directory, name):
        self.public = os.path.join(directory, name + ".pub")
        self.secret = os.path.join(directory, name + ".key")
        subprocess.run(["minisign", "-G", "-W", "-p", self.public, "-s", self.secret],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(self.public, "rb") as file:
            self.public_bytes = file.read()
        self.id = self.public_bytes.split(b"\n")[0].rsplit(b" ", 1)[1].decode()

    def sign(self, path, comment):
        """Signs the file at `path` as an operator would; returns the signature file's bytes."""
        subprocess.run(["minisign", "-S", "-s", self.secret, "-t", comment, "-m", path],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as file:
            return file.read()


class SignedUpdateEndToEnd(unittest.TestCase):
    def setUp(self):
        made = tempfile.mkdtemp(prefix="tessald-e2e-keys-")
        self.addCleanup(subprocess.run, ["rm", "-rf", made])
        self.vendor = MinisignKey(made, "vendor")
        self.other = MinisignKey(made, "other")

    def serve(self, box):
        box.start()
        self.assertTrue(box.wait_for_socket(), "daemon did not start serving:\n" + box.stderr())
        client = UpdateClient(box.socket_path)
        self.addCleanup(client.close)
        return client

    def sandbox(self):
        # The vendor's key, and a file that is no key: skipped, and said so at start.
        box = Sandbox(mount_point="/", trusted_keys={"vendor.pub": self.vendor.public_bytes, "junk.pub": b"junk\n"})
        self.addCleanup(box.close)
        return box

    def test_an_image_signed_by_a_trusted_key_is_installed(self):
        box = self.sandbox()
        self.vendor.sign(box.path("www/image.img"), "release 7\tfor the e2e machine")
        client = self.serve(box)
        url = box.images.url("/image.img")

        response, error = client.call(url)

        self.assertIsNone(response)
        self.assertEqual(error[0], "UNAVAILABLE", error)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP, "the restart must end the sandbox")
        self.assertEqual(sha256(box.path("dev/sda3")), sha256(box.path("www/image.img")))
        self.assertEqual(box.grubenv().get("saved_entry"), "B")
        # The signature first, then the image.
        self.assertEqual(box.images.paths, ["/image.img.minisig", "/image.img"])
        self.assertEqual(log_messages(box.stderr()), [
            "trusted key skipped: %s/junk.pub: not a minisign public key: line 1: does not start with "
            "\"untrusted comment: \"" % KEYS,
            "image signatures required: trusted keys %s (%s)" % (self.vendor.id, KEYS),
            "tessald start serving",
            "start to update to imageURL " + url,
            "the image's signature names no version: installed without checking the version asked for (e2e) or "
            "a downgrade",
            "downloaded file /persist/update.img",
            # The trusted comment as the logger escapes it.
            "image signed by key %s (%s/vendor.pub), trusted comment: release 7\\tfor the e2e machine"
            % (self.vendor.id, KEYS),
            "/dev/sda2 mounted on /",
            "side is /dev/sda3",
            "rebooting",
        ])

    def test_refusals_install_nothing_and_keep_the_daemon_serving(self):
        box = self.sandbox()
        image = box.path("www/image.img")
        with open(image, "rb") as file:
            original = file.read()
        box.write("www/other.img", original)
        self.other.sign(box.path("www/other.img"), "release 7")
        # Signed, then changed by one byte.
        box.write("www/changed.img", original)
        self.vendor.sign(box.path("www/changed.img"), "release 7")
        box.write("www/changed.img", original[:1000] + bytes([original[1000] ^ 1]) + original[1001:])
        client = self.serve(box)
        cases = [
            ("/image.img", "image signature: cannot fetch %s: unexpected HTTP status 404 File not found"
             % box.images.url("/image.img.minisig"), ["/image.img.minisig"]),
            ("/other.img", "image signature: key %s is not trusted" % self.other.id, ["/other.img.minisig"]),
            ("/changed.img", "image signature mismatch: the image is not what key %s signed" % self.vendor.id,
             ["/changed.img.minisig", "/changed.img"]),
        ]
        for path, expected, requested in cases:
            with self.subTest(path=path):
                del box.images.paths[:]
                response, error = client.call(box.images.url(path))

                self.assertIsNone(response)
                self.assertEqual(error, ("UNKNOWN", expected))
                # A missing or untrusted signature is refused before the image is asked for.
                self.assertEqual(box.images.paths, requested)
                self.assertFalse(box.exists("persist/update.img"), "the refused image was kept")
                self.assertFalse(box.exists("tmp/lsblk.calls"), "a command ran for a refused image")
                self.assertEqual(box.read("dev/sda3"), b"old slot B contents\n")
                self.assertEqual(box.grubenv().get("saved_entry"), "A")
        self.assertEqual(box.daemon_exits(), [])

    def test_an_older_version_is_refused_and_a_newer_one_recorded(self):
        box = self.sandbox()
        box.run_from("A")
        os.makedirs(box.path("persist/tessald"), mode=0o700)
        box.write("persist/tessald/slot-A", ("tessald slot record 1\nversion=2.4.1\nurl=https://h/a.img\nsha256=%s\n"
                                            "key_id=%s\ntime=2026-12-01T00:00:00Z\nend\n"
                                            % ("0" * 64, self.vendor.id)).encode())
        with open(box.path("www/image.img"), "rb") as file:
            original = file.read()
        box.write("www/old.img", original)
        self.vendor.sign(box.path("www/old.img"), "version=2.3.0 compatible=e2e-machine")
        self.vendor.sign(box.path("www/image.img"), "version=2.5.0 compatible=e2e-machine")
        client = self.serve(box)

        response, error = client.call(box.images.url("/old.img"), version="2.3.0")

        self.assertIsNone(response)
        self.assertEqual(error, ("UNKNOWN", "image version 2.3.0 is older than the running version 2.4.1 (to install "
                                            "it all the same, ask for it once: tessalctl update URL --version 2.3.0 "
                                            "--allow-downgrade)"))
        self.assertEqual(box.images.paths, ["/old.img.minisig"])
        self.assertFalse(box.exists("tmp/lsblk.calls"), "a command ran for a refused image")
        self.assertEqual(box.read("dev/sda3"), b"old slot B contents\n")
        self.assertFalse(box.exists("persist/tessald/slot-B"))

        url = box.images.url("/image.img")
        response, error = client.call(url, version="2.5.0")

        self.assertEqual(error[0], "UNAVAILABLE", error)
        self.assertEqual(box.wait_for_exit(), -signal.SIGHUP, "the restart must end the sandbox")
        self.assertEqual(sha256(box.path("dev/sda3")), sha256(box.path("www/image.img")))
        record = box.read("persist/tessald/slot-B").decode().split("\n")
        self.assertEqual(record[:5], ["tessald slot record 1", "version=2.5.0", "url=" + url,
                                      "sha256=" + sha256(box.path("www/image.img")), "key_id=" + self.vendor.id])
        self.assertRegex(record[5], r"^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(record[6:], ["end", ""])


if __name__ == "__main__":
    unittest.main()
