#!/usr/bin/env python3
"""A thermometer for the service soak: a pty pair of its own, whose slave
it keeps open (as a device's other end stays), with the owner and mode udev
gives a serial device (root:dialout 0660). It sends reading n as four
digits and CR ("%04d" % (n % 10000)), one every INTERVAL seconds on an
absolute schedule, and writes "n SECONDS" (the time of the write, from the
epoch) to its record for every reading the pty took whole. It reads and
drops whatever the logger sends back.

usage: soak_device.py PATH_FILE RECORD [INTERVAL]
"""

import grp
import os
import sys
import time
import tty


def main():
    path_file, record = sys.argv[1], sys.argv[2]
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    master, slave = os.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    os.chown(name, 0, grp.getgrnam("dialout").gr_gid)
    os.chmod(name, 0o660)
    os.set_blocking(master, False)
    with open(path_file + ".new", "w") as out:
        print(name, file=out)
    os.rename(path_file + ".new", path_file)
    log = open(record, "a", buffering=1)
    start = time.time()
    number = 0
    while True:
        wake = start + number * interval
        while True:
            try:
                os.read(master, 4096)
            except BlockingIOError:
                pass
            except OSError:
                pass
            left = wake - time.time()
            if left <= 0:
                break
            time.sleep(min(left, 0.05))
        text = b"%04d\r" % (number % 10000)
        try:
            taken = os.write(master, text)
        except BlockingIOError:
            taken = 0
        if taken == len(text):
            log.write(f"{number} {time.time():.3f}\n")
        number += 1


if __name__ == "__main__":
    main()
