#!/usr/bin/env python3
"""Loss under a stalled terminal: the terminal stops reading (a pty nobody
reads) for 12 seconds while the device streams at the full line rate (384
readings a second), then reads again; side by side in one run:

  teplota  its controlling terminal a pty the script holds and does not
           read during the stall, TEPLOTA_COM1 = a device pty's slave
  tio      the same (tio -b 19200 -l --log-file F DEVICE)

A reading is lost when it is not in the program's log, or when the device
pty would not take it (a real serial line cannot wait either). Prints the
readings each lost and how long each took to draw what it held back once
its terminal read again.

usage: bench/stall.py [--seconds S]   (default 12)
"""

import argparse
import os
import shutil
import sys
import time

import benchlib as b


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=12.0)
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tio", "tio")])

    work = b.scratch("stall")
    tio_log = os.path.join(work, "tio.log")
    ours_device, tio_device = b.DevicePty(), b.DevicePty()
    env = {"TERM": "xterm-256color"}
    ours = b.PtyProgram([b.TEPLOTA], work, dict(env, TEPLOTA_COM1=ours_device.path))
    tio = b.PtyProgram([shutil.which("tio"), "-b", "19200", "-l", "--log-file", tio_log, tio_device.path], work, env)
    try:
        ours.read_until(b"ukoncite program")
        tio.read_until(b"Connected")
        time.sleep(0.5)
        ours.read()
        tio.read()

        # Nobody reads either terminal while the stream runs.
        stream = b.Streamer([ours_device, tio_device], b.LINE_RATE, seconds=args.seconds)
        stream.start()
        stream.join()

        # Each terminal reads again: how long until each program had drawn
        # what it held back (its output then stays quiet).
        resumed = time.perf_counter()
        drained = {"teplota": 0.0, "tio": 0.0}
        quiet_since = time.perf_counter()
        while time.perf_counter() - quiet_since < 0.5 and time.perf_counter() - resumed < 30:
            for name, program in (("teplota", ours), ("tio", tio)):
                if program.read():
                    drained[name] = time.perf_counter() - resumed
                    quiet_since = time.perf_counter()
            time.sleep(0.005)
        tio.type(b"\x14q")  # Ctrl-T q: tio ends, its log written out
        tio.wait()
        ours.type(b"\x1bx")  # Alt-X
        status = ours.wait()
    finally:
        ours.kill()
        tio.kill()

    sent = stream.sent
    lost_ours, wrong = b.count_lost(sent, b.logged_readings(os.path.join(work, "teplota.txt")))
    lost_ours = max(lost_ours, b.refused_readings(ours_device))
    lost_tio = max(sent - b.captured_readings(tio_log), b.refused_readings(tio_device))
    ours_device.close()
    tio_device.close()

    print(f"# stalled terminal: {args.seconds:g} s unread at {b.LINE_RATE} readings/s, {sent} readings "
          f"({b.machine_line()}; load {os.getloadavg()[0]:.2f})")
    for name, lost, refused in (("teplota", lost_ours, ours_device.refused), ("tio", lost_tio, tio_device.refused)):
        print(f"{name:<8} lost {lost:>6} of {sent}   refused by its device pty {refused:>6} bytes"
              f"   output drawn {drained[name]:.2f} s after the terminal read again")
    print(f"teplota exit status after Alt-X: {status}{'  (out of order!)' if wrong else ''}")
    print(f"target: nothing lost from teplota.txt with the terminal unread for at least 12 s: "
          f"{'met' if lost_ours == 0 and not wrong and args.seconds >= 12 else 'MISSED'}")
    return 0 if lost_ours == 0 and not wrong else 1


if __name__ == "__main__":
    sys.exit(main())
