"""A whole A/B update of a sandboxed machine with the real tessald, driven as an administrator
drives it: tessalctl status, tessalctl update on a terminal, the restart onto the new slot on
trial, tessalctl status, the blessing, tessalctl status again.

tessalctl runs inside the sandbox (Sandbox.inside): every fixed path it opens is the sandbox's.
The daemon switches the boot default with the package's own grub2-set-default, which arms the
trial. Run as root with /usr/bin/python3; TESSALD_BINARY, TESSALCTL_BINARY and
GRUB2_SET_DEFAULT_BINARY name the binaries (the last two default to the build beside tessald).
"""

import os
import shutil
import signal
import sys
import time

from sandbox import REPO, SLOT_DEVICES, Sandbox, run_on_terminal, sha256, tessald_binary
from test_tessalctl import tessalctl_binary

IMAGE_SIZE = 64 * 1024 * 1024 + 512
IMAGE_RATE = 16 * 1024 * 1024  # bytes per second: a download of about 4 s, long enough to watch


def grub2_set_default_binary():
    return os.environ.get("GRUB2_SET_DEFAULT_BINARY",
                          os.path.join(os.path.dirname(tessald_binary()), "cmd/grub2-set-default/grub2-set-default"))


def step(text):
    print("\n==> " + text, flush=True)


class Log:
    """Prints the daemon's log lines that have appeared since the last call."""

    def __init__(self, box):
        self.box, self.printed = box, 0

    def show(self):
        lines = [line for line in self.box.stderr().splitlines(keepends=True) if line.endswith("\n")]
        for line in lines[self.printed:]:
            print("    tessald | " + line.rstrip("\n"), flush=True)
        self.printed = len(lines)


class Terminal:
    """Passes what tessalctl writes to its terminal through to ours, indented. A terminal of ours
    gets the progress line redrawn in place; anything else gets each drawing on a line of its own."""

    def __init__(self):
        self.live = sys.stdout.isatty()
        self.held = ""  # a "\r" that may be the first half of the terminal's "\r\n"
        self.line_started = False

    def write(self, chunk):
        text = self.held + chunk.decode(errors="replace")
        self.held = ""
        if text.endswith("\r"):
            text, self.held = text[:-1], "\r"
        self._put(text)

    def end(self):
        self._put(self.held)
        self.held = ""
        if self.line_started:
            self._put("\n")

    def _put(self, text):
        text = text.replace("\r\n", "\n")
        if not self.live:
            text = text.replace("\x1b[K", "").replace("\r", "\n")
        out = []
        for char in text:
            if char == "\n":
                if self.line_started or self.live:
                    out.append("\n")
                self.line_started = False
            elif char == "\r":
                out.append("\r    ")
                self.line_started = True
            else:
                if not self.line_started:
                    out.append("    ")
                    self.line_started = True
                out.append(char)
        sys.stdout.write("".join(out))
        sys.stdout.flush()


def tessalctl(box, *args):
    """`tessalctl args` inside the sandbox, its output shown as it comes; returns its exit status."""
    print("    # tessalctl " + " ".join(args), flush=True)
    # update runs outside the machine's PID namespace, so that it outlives the restart and says how
    # the update ended, as on an administrator's terminal on another machine (ssh).
    command = box.inside(["/opt/tessald/bin/tessalctl", *args], own_processes=args[0] != "update")
    terminal = Terminal()
    code, out, _ = run_on_terminal(command, echo=terminal.write, timeout=300)
    terminal.write(out.replace("\n", "\r\n").encode())
    terminal.end()
    print("    (exit status %d)" % code, flush=True)
    return code


def boot(box, log, starts):
    """Starts the sandboxed machine on the slot GRUB boots: the one on trial, else the default."""
    env = box.grubenv()
    entry = env.get("tessald_trial") or env.get("saved_entry", "A")
    step("starting the machine on slot %s (%s): tessald runs in fresh mount and PID namespaces"
         % (entry, SLOT_DEVICES[entry]))
    box.run_from(entry)
    box.start()
    if not box.wait_for_socket(starts=starts):
        log.show()
        print("tessald did not start serving:\n" + box.stdout())
        return False
    print("    tessald > " + box.stdout().splitlines()[-1], flush=True)
    log.show()
    return True


def main():
    with Sandbox(mount_point="/", image_size=IMAGE_SIZE, image_rate=IMAGE_RATE) as box:
        log = Log(box)
        step("a sandboxed machine in " + box.work)
        print("    slots A (/dev/sda2) and B (/dev/sda3) are files there, and so is GRUB's /boot/grub/grubenv")
        # What the package installs: tessalctl, the boot-default switch that arms trial boots
        # (first on the daemon's PATH), and the trial-boot fragment beside the environment block.
        shutil.copy2(tessalctl_binary(), box.path("bin/tessalctl"))
        shutil.copy2(grub2_set_default_binary(), box.path("bin/grub2-set-default"))
        os.makedirs(box.path("boot/grub/tessald"))
        shutil.copy2(os.path.join(REPO, "packaging/grub/fallback.cfg"), box.path("boot/grub/tessald/fallback.cfg"))
        image_url = box.images.url("/image.img")
        print("    a new root image is served at %s (%d bytes, sha256 %s)" % (
            image_url, IMAGE_SIZE, sha256(box.path("www/image.img"))))
        if not boot(box, log, starts=1):
            return 1

        step("what the machine runs")
        if tessalctl(box, "status") != 0:
            return 1

        step("the update, as an administrator starts it")
        started = time.monotonic()
        update_code = tessalctl(box, "update", image_url)
        exit_code = box.wait_for_exit()
        print("    (%.1f s)" % (time.monotonic() - started))
        log.show()
        restarted = exit_code == -signal.SIGHUP
        step("the machine restarted: the daemon's reboot(2) ended the sandbox's PID namespace" if restarted
             else "the machine did not restart (unshare ended with %r)" % exit_code)
        default_after_update = box.grubenv().get("saved_entry")

        blessed = False
        if restarted and boot(box, log, starts=2):
            step("what the machine runs now (on a real machine GRUB's fragment would have taken one try; "
                 "the sandbox has no GRUB)")
            tessalctl(box, "status")
            step("the boot is complete: tessald-bless.service runs tessalctl bless")
            blessed = tessalctl(box, "bless") == 0
            log.show()
            tessalctl(box, "status")

        env = box.grubenv()
        image_sum = sha256(box.path("www/image.img"))
        slot_sum = sha256(box.path("dev/sda3"))
        print()
        print("Result")
        print("  tessalctl update:    exit status %d" % update_code)
        print("  slot written:        /dev/sda3 (B)")
        print("  image sha256:        " + image_sum)
        print("  slot B sha256:       " + slot_sum + ("  (matches)" if slot_sum == image_sum else "  (DIFFERS)"))
        print("  slot A untouched:    " + str(box.read("dev/sda2") == b"old slot A contents\n"))
        print("  image file removed:  " + str(not box.exists("persist/update.img")))
        print("  machine restarted:   " + ("yes" if restarted else "no"))
        print("  boot default:        %s after the update, on trial; %s after the blessing, last good %s"
              % (default_after_update, env.get("saved_entry"), env.get("tessald_good")))
        ok = (update_code == 0 and restarted and slot_sum == image_sum and default_after_update == "B" and blessed
              and env.get("saved_entry") == "B" and env.get("tessald_good") == "B" and not env.get("tessald_trial"))
        print("  outcome:             " + ("SUCCESS" if ok else "FAILURE"))
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
