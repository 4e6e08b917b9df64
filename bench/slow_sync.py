#!/usr/bin/env python3
"""Keys and screen while the disk's syncs are slow: teplota runs in a folder
of the tests' forgetful filesystem (tests/support/forgetful_fs.py) whose
every sync takes --sync-ms (200 ms by default), with readings at --rate a
second (2 by default), so that the write-behind commits its logs about once
a second. Meanwhile a key is typed about every 50 ms.

  key     from the byte written into the terminal's pty to the program
          having taken it (the pty's input queue empty again, as seen
          through a second descriptor of the slave)
  screen  from a reading's CR leaving the device to its text on the screen

Prints the median, 99th percentile and maximum of each, how many syncs the
filesystem made and how long they took together, and the target: keys and
screen answer within 20 ms however long a sync takes. Needs root and
/dev/fuse (the filesystem is FUSE).

usage: bench/slow_sync.py [--seconds S] [--sync-ms MS] [--rate R]
       TEPLOTA_BIN=... bench/slow_sync.py   (another build, e.g. an older one)
"""

import argparse
import array
import fcntl
import os
import random
import re
import select
import statistics
import subprocess
import sys
import termios
import time

import benchlib as b

FORGETFUL_FS = os.path.join(b.ROOT, "tests", "support", "forgetful_fs.py")
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>78DEM]|\n")
SCREEN_TEXT = re.compile(rb"(\d\d\d\.\d) st\.Celsia")
TARGET_MS = 20.0


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def mount(folder, sync_ms):
    backing = os.path.join(folder, "backing")
    mountpoint = os.path.join(folder, "mount")
    journal = os.path.join(folder, "journal")
    os.mkdir(backing)
    os.mkdir(mountpoint)
    fs = subprocess.Popen(["/usr/bin/python3", FORGETFUL_FS, backing, mountpoint, "--journal", journal,
                           "--sync-delay", str(sync_ms)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.ismount(mountpoint):
        if fs.poll() is not None or time.monotonic() > deadline:
            sys.exit("the forgetful filesystem did not mount (root and /dev/fuse are needed)")
        time.sleep(0.02)
    return fs, mountpoint, journal


def unmount(fs, mountpoint):
    subprocess.run(["umount", "-l", mountpoint], check=False)
    fs.kill()
    fs.wait()


def waiting_input(fd):
    """Bytes in the pty's input queue that the program has not read."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


def measure(seconds, sync_ms, rate):
    b.need_build()
    folder = b.scratch("slow-sync")
    fs, mountpoint, journal = mount(folder, sync_ms)
    device = b.DevicePty()
    program = b.PtyProgram([b.TEPLOTA], mountpoint, {"TERM": "xterm-256color", "TEPLOTA_COM1": device.path})
    key_delays, screen_delays = [], []
    try:
        program.read_until(b"ukoncite program")
        # The program's terminal, seen from a descriptor of the bench's own.
        slave = os.open(os.readlink(f"/proc/{program.pid}/fd/0"), os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        time.sleep(1.0)
        program.read()
        pending, sent_at, seen = b"", {}, {}
        start = time.perf_counter()
        next_reading, number = start, 0
        next_key, key_typed = start + 0.05, None
        while time.perf_counter() < start + seconds:
            now = time.perf_counter()
            if now >= next_reading:
                four = b.reading(number)
                sent_at[four] = time.perf_counter()
                device.write(four + b"\r")
                number += 1
                next_reading += 1.0 / rate
            if key_typed is None and now >= next_key:
                key_typed = time.perf_counter()
                program.type(b"a")  # no key of the program's: taken and dropped
            if key_typed is not None and waiting_input(slave) == 0:
                key_delays.append(1000.0 * (time.perf_counter() - key_typed))
                key_typed = None
                next_key = time.perf_counter() + random.uniform(0.03, 0.07)
            ready, _, _ = select.select([program.master], [], [], 0.0005)
            if ready:
                now = time.perf_counter()
                pending += program.read()
                text = ESCAPES.sub(b"", pending)
                last_end = 0
                for match in SCREEN_TEXT.finditer(text):
                    found = match.group(1)
                    seen.setdefault(found[:3] + found[4:5], now)
                    last_end = match.end()
                pending = text[last_end:][-64:]
        os.close(slave)
        program.type(b"\x1bx")  # Alt-X
        program.wait(10.0)
    finally:
        program.kill()
        device.close()
        unmount(fs, mountpoint)
    syncs = []
    if os.path.exists(journal):
        syncs = [line for line in open(journal).read().splitlines() if line.startswith("fsync")]

    screen_delays = [1000.0 * (seen[four] - sent) for four, sent in sent_at.items() if four in seen]
    print(f"# keys and screen with {sync_ms} ms syncs, {seconds:g} s, readings at {rate:g}/s "
          f"({b.machine_line()}; load {os.getloadavg()[0]:.2f}; {b.TEPLOTA})")
    print(f"syncs    {len(syncs)}, {len(syncs) * sync_ms / 1000.0:.1f} s of the run's {seconds:g} s")
    worst = 0.0
    for name, delays in (("key", key_delays), ("screen", screen_delays)):
        if not delays:
            print(f"{name:<8} none measured")
            continue
        worst = max(worst, max(delays))
        print(f"{name:<8} {len(delays):5d}   median {statistics.median(delays):7.3f} ms   "
              f"99th {percentile(delays, 0.99):7.3f} ms   max {max(delays):8.3f} ms")
    missing = len(sent_at) - len(screen_delays)
    if missing:
        print(f"screen   {missing} readings not seen")
    print(f"target: keys and screen within {TARGET_MS:g} ms: {'met' if worst < TARGET_MS else 'MISSED'}")
    return key_delays, screen_delays


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--sync-ms", type=int, default=200)
    parser.add_argument("--rate", type=float, default=2.0, help="readings a second")
    args = parser.parse_args()
    measure(args.seconds, args.sync_ms, args.rate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
