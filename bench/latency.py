#!/usr/bin/env python3
"""Latency from a reading's CR leaving the device to the reading's text in
the terminal's output stream, at the full line rate (384 readings a second),
over 10,000 readings, side by side in one run:

  teplota  on a pty the script reads as its controlling terminal,
           TEPLOTA_COM1 = a device pty's slave
  tio      the same, on a second device pty (tio -b 19200 DEVICE)

Each reading "dddd" CR goes to both device ptys in one write; its time is
taken just before. A reading has arrived when its text is complete in the
terminal's output: teplota's screen line "ddd.d st.Celsia" (escape
sequences between its characters removed), tio's "dddd" CR. Prints the
median, 99th percentile and maximum of each, the ratios, and the targets
for the rate: at the line rate the 99th percentile, at 2 readings a second
(--readings 120 --rate 2) the median, alone and beside tio's.

usage: bench/latency.py [--readings N] [--rate R]   (default 10000 at 384 a second)
"""

import argparse
import os
import re
import select
import shutil
import statistics
import sys
import time

import benchlib as b

# Escape sequences, and the line feeds that scroll between two frames: a
# frame can catch a line half written, and the next one finishes it.
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>78DEM]|\n")
OURS_TEXT = re.compile(rb"(\d\d\d\.\d) st\.Celsia")
TIO_TEXT = re.compile(rb"(\d\d\d\d)(?=\r)")


class Watcher:
    """Finds readings in one terminal's output as it comes; keeps the time
    each first appeared."""

    def __init__(self, program, pattern, key):
        self.program = program
        self.pattern = pattern
        self.key = key  # the four characters sent, from the text found
        self.pending = b""
        self.seen = {}

    def feed(self, now):
        data = self.program.read()
        if not data:
            return
        self.pending += data
        if os.environ.get("DUMP"):
            self.log = getattr(self, "log", b"") + data
        text = ESCAPES.sub(b"", self.pending)
        last_end = 0
        for match in self.pattern.finditer(text):
            self.seen.setdefault(self.key(match.group(1)), now)
            last_end = match.end()
        # What follows the last match may be the start of the next reading;
        # an escape sequence cut short stays too.
        tail = text[last_end:]
        self.pending = tail[-64:]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def measure(readings, rate):
    """Sends `readings` readings at `rate` a second to teplota and tio side
    by side, prints the figures and the targets for the rate, and returns
    {name: (median, 99th percentile, maximum) in ms, "not seen": {name: n}}."""
    b.need_build()
    b.need_packages([("tio", "tio")])

    work = b.scratch("latency")
    ours_device, tio_device = b.DevicePty(), b.DevicePty()
    env = {"TERM": "xterm-256color"}
    ours = b.PtyProgram([b.TEPLOTA], work, dict(env, TEPLOTA_COM1=ours_device.path))
    tio = b.PtyProgram([shutil.which("tio"), "-b", "19200", tio_device.path], work, env)
    try:
        ours.read_until(b"ukoncite program")
        tio.read_until(b"Connected")
        time.sleep(1.0)
        ours.read()
        tio.read()

        watchers = [Watcher(ours, OURS_TEXT, lambda text: text[:3] + text[4:5]),
                    Watcher(tio, TIO_TEXT, lambda text: text)]
        sent_at = {}
        period = 1.0 / rate
        start = time.perf_counter()
        number = 0
        while True:
            now = time.perf_counter()
            if number < readings and now >= start + number * period:
                four = b.reading(number)
                sent_at[four] = time.perf_counter()
                ours_device.write(four + b"\r")
                tio_device.write(four + b"\r")
                number += 1
                continue
            if number == readings and (now > start + number * period + 1.0 or
                                       all(len(w.seen) == number for w in watchers)):
                break
            wait = max(0.0, start + number * period - now) if number < readings else 0.05
            ready, _, _ = select.select([ours.master, tio.master], [], [], wait)
            now = time.perf_counter()
            for watcher in watchers:
                if watcher.program.master in ready:
                    watcher.feed(now)
        ours.type(b"\x1bx")  # Alt-X
        ours.wait()
    finally:
        ours.kill()
        tio.kill()
        ours_device.close()
        tio_device.close()

    print(f"# latency CR -> text on the terminal, {readings} readings at {rate:g}/s "
          f"({b.machine_line()}; load {os.getloadavg()[0]:.2f})")
    figures = {"not seen": {}}
    for name, watcher in zip(("teplota", "tio"), watchers):
        delays = [1000.0 * (watcher.seen[four] - sent) for four, sent in sent_at.items() if four in watcher.seen]
        missing = len(sent_at) - len(delays)
        figures["not seen"][name] = missing
        if not delays:
            print(f"{name:<8} no reading seen")
            continue
        figures[name] = (statistics.median(delays), percentile(delays, 0.99), max(delays))
        median, p99, worst = figures[name]
        if os.environ.get("DECILES"): print(name, [round(percentile(delays, q / 10), 2) for q in range(11)])
        print(f"{name:<8} median {median:7.3f} ms   99th {p99:7.3f} ms   max {worst:8.3f} ms"
              f"   not seen {missing}")
    if os.environ.get("DUMP"):
        missing = [four for four in sent_at if four not in watchers[0].seen]
        print("missing", missing[:10])
        log = watchers[0].log
        for four in missing[:3]:
            prev = b.shaped(b.reading(int(four) - 1))
            at = log.find(prev)
            print(repr(log[at - 20: at + 300]))
    if "teplota" in figures and "tio" in figures:
        print(f"ratio teplota / tio: median {b.ratio(figures['teplota'][0], figures['tio'][0])}, "
              f"99th {b.ratio(figures['teplota'][1], figures['tio'][1])}")
        median, p99, _ = figures["teplota"]
        # A stream may cost up to a frame's wait; a lone reading is drawn at once.
        if rate >= b.LINE_RATE:
            print(f"target at the line rate: 99th < 12 ms: {'met' if p99 < 12 else 'MISSED'}")
        elif rate <= 2:
            print(f"targets at {rate:g} a second: median < 0.5 ms: {'met' if median < 0.5 else 'MISSED'}; "
                  f"median <= 2x tio's: {'met' if median <= 2 * figures['tio'][0] else 'MISSED'}")
        else:
            print("no target at this rate (targets at the line rate and at 2 readings a second)")
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readings", type=int, default=10000)
    parser.add_argument("--rate", type=float, default=b.LINE_RATE, help="readings a second")
    args = parser.parse_args()
    if not 1 <= args.readings <= 10000:
        sys.exit("--readings: 1 to 10000 (each reading's text must be unique)")
    measure(args.readings, args.rate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
