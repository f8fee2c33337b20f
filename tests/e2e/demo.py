"""A whole A/B update of a sandboxed machine with the real tessald, told step by step."""

import os
import signal
import sys
import threading
import time

from sandbox import Sandbox, UpdateClient, sha256


def step(text):
    print("==> " + text, flush=True)


def follow_log(box, stop):
    """Prints the daemon's log lines as they appear."""
    printed = 0
    while True:
        lines = box.stderr().splitlines(keepends=True)
        for line in lines[printed:]:
            if line.endswith("\n"):
                print("    tessald | " + line.rstrip("\n"), flush=True)
                printed += 1
        if stop.is_set():
            return
        time.sleep(0.05)


def main():
    with Sandbox(mount_point="/", image_size=64 * 1024 * 1024 + 512) as box:
        step("sandboxed machine in " + box.work)
        step("slot A (/dev/sda2) is the running root; slot B (/dev/sda3) is idle; boot default: "
             + box.grubenv().get("saved_entry", "?"))
        image_url = box.images.url("/image.img")
        step("new root image served at %s (%d bytes, sha256 %s)" % (
            image_url, os.path.getsize(box.path("www/image.img")), sha256(box.path("www/image.img"))))

        step("starting tessald in fresh mount and PID namespaces")
        box.start()
        stop_following = threading.Event()
        follower = threading.Thread(target=follow_log, args=(box, stop_following))
        follower.start()
        if not box.wait_for_socket():
            stop_following.set()
            follower.join()
            print("tessald did not start serving:\n" + box.stdout())
            return 1
        print("    tessald > " + box.stdout().strip(), flush=True)
        step("calling agent.OS/Update on " + box.socket_path)
        started = time.monotonic()
        response, error = UpdateClient(box.socket_path).call(image_url)
        step("call ended after %.1f s: %s" % (time.monotonic() - started,
             "reply %r" % response if response is not None else "%s: %s" % error))
        exit_code = box.wait_for_exit()
        stop_following.set()
        follower.join()
        image_sum = sha256(box.path("www/image.img"))
        slot_sum = sha256(box.path("dev/sda3"))
        restarted = exit_code == -signal.SIGHUP
        print()
        print("Result")
        print("  slot written:        /dev/sda3 (B)")
        print("  image sha256:        " + image_sum)
        print("  slot B sha256:       " + slot_sum + ("  (matches)" if slot_sum == image_sum else "  (DIFFERS)"))
        print("  slot A untouched:    " + str(box.read("dev/sda2") == b"old slot A contents\n"))
        print("  new boot default:    " + box.grubenv().get("saved_entry", "?"))
        print("  image file removed:  " + str(not box.exists("persist/update.img")))
        print("  machine restarted:   " + ("yes (the sandbox's init was ended by the restart)" if restarted
                                           else "no (exit %r)" % exit_code))
        ok = restarted and slot_sum == image_sum and box.grubenv().get("saved_entry") == "B"
        print("  outcome:             " + ("SUCCESS" if ok else "FAILURE"))
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
