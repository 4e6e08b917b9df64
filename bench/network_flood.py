#!/usr/bin/env python3
"""Processor time and memory of teplota while a hostile device server floods
port 1 and reads nothing of what the program sends. The server is played by
the script on 127.0.0.1 (rfc2217://); teplota runs in a tmux server of its
own. For each flood the script measures over a window teplota's share of one
core, its resident memory at the start and at the most, and how much of the
flood it took in (what the server sent, less what waits in the kernel on
either side of the connection):

  nop       IAC NOP, over and over
  modem     NOTIFY-MODEMSTATE subnegotiations
  options   IAC DO 5, IAC WILL 6: requests for options to be refused
  data      "0235" CR, as fast as the connection takes it, for comparison

A flood is cut short once teplota's memory passes 512 MiB, so that a build
which answers every request cannot take the machine's memory.

usage: bench/network_flood.py [--seconds S] [--floods nop,modem,options,data]
       (defaults 10 and all four; TEPLOTA_BIN=... measures another build)
"""

import argparse
import os
import select
import socket
import threading
import time

import benchlib as b

IAC, SB, SE, DO, WILL, NOP = 255, 250, 240, 253, 251, 241
FLOODS = {
    "nop": bytes([IAC, NOP]),
    "modem": bytes([IAC, SB, 44, 107, 0xB0, IAC, SE]),
    "options": bytes([IAC, DO, 5, IAC, WILL, 6]),
    "data": b"0235\r",
}
MEMORY_LIMIT_KIB = 512 * 1024


def kernel_queues(port):
    """Bytes the server has sent that are unacknowledged, and bytes the
    program has received and not read, on the connections to `port`."""
    wanted = f":{port:04X}"
    waiting = 0
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            if fields[3] != "01":
                continue
            sent, received = (int(part, 16) for part in fields[4].split(":"))
            if fields[1].endswith(wanted):
                waiting += sent
            if fields[2].endswith(wanted):
                waiting += received
    return waiting


class FloodingServer(threading.Thread):
    """Accepts the program's connection and, once started, sends the
    pattern over and over as fast as the connection takes it; never reads."""

    def __init__(self, pattern):
        super().__init__(daemon=True)
        self.listening = socket.socket()
        # The least room for what the program sends: its answers wait on its side.
        self.listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        self.listening.bind(("127.0.0.1", 0))
        self.listening.listen(1)
        self.port = self.listening.getsockname()[1]
        self.block = pattern * (65536 // len(pattern))
        self.sent = 0
        self.flooding = threading.Event()
        self.stopping = threading.Event()
        self.connection = None

    def taken(self):
        return max(0, self.sent - kernel_queues(self.port))

    def run(self):
        self.connection, _ = self.listening.accept()
        self.connection.setblocking(False)
        at = 0
        while not self.stopping.is_set():
            if not self.flooding.is_set():
                time.sleep(0.01)
                continue
            _, writable, _ = select.select([], [self.connection], [], 0.05)
            if not writable:
                continue
            try:
                n = self.connection.send(self.block[at:])
            except BlockingIOError:
                continue
            except OSError:
                return
            self.sent += n
            at = (at + n) % len(self.block)

    def stop(self):
        self.stopping.set()
        self.join(timeout=2)
        if self.connection is not None:
            self.connection.close()
        self.listening.close()


def measure(name, seconds):
    work = b.scratch(f"flood-{name}")
    server = FloodingServer(FLOODS[name])
    server.start()
    ours = b.TmuxServer(b.TEPLOTA, work, env={"TEPLOTA_COM1": f"rfc2217://127.0.0.1:{server.port}"})
    try:
        ours.wait_for("Alt-X", timeout=15)
        time.sleep(1.0)  # start-up over
        rss_start = b.rss_kib(ours.pane_pid)
        meter = b.CpuMeter({"teplota": ours.pane_pid})
        server.flooding.set()
        meter.start()
        most, cut_short = b.peak_rss_kib(ours.pane_pid, seconds, MEMORY_LIMIT_KIB)
        most = max(most, rss_start)
        busy, _, wall = meter.stop()
        taken = server.taken()
        server.flooding.clear()
        alive = ours.alive()
    finally:
        ours.kill()
        server.stop()
    note = " (cut short: memory past 512 MiB)" if cut_short else ""
    note += "" if alive else " (the program had ended)"
    print(f"{name:<10}{b.percent(busy['teplota']):>12}{rss_start:>10} KiB{most:>10} KiB"
          f"{taken / wall / 1024:>12.0f} KiB/s{wall:>7.1f} s{note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--floods", default=",".join(FLOODS))
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux")])
    print(f"# teplota under a flooding server that reads nothing ({b.machine_line()}; {b.TEPLOTA})")
    print(f"{'flood':<10}{'cpu':>12}{'rss start':>14}{'rss most':>14}{'taken in':>18}{'window':>9}")
    for name in args.floods.split(","):
        measure(name, args.seconds)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
