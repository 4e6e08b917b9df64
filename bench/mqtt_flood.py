#!/usr/bin/env python3
"""Processor time and memory of teplota while a hostile MQTT broker of the
script's own on 127.0.0.1 floods its publisher. teplota runs in a tmux
server of its own on the built-in simulated thermometer (a reading every
half second), TEPLOTA_MQTT naming the broker. For each flood the script
measures over a window teplota's share of one core, its resident memory at
the start and at the most, the connections the broker took, what the
broker sent and how much of it teplota took in, and whether every reading
shown in the window reached teplota.txt and the queue:

  qos2      CONNACK, then QoS 2 PUBLISH packets that are never released;
            what the client sends is read and thrown away
  huge      CONNACK, then a PUBACK that claims 268 MB, then zeros
  noread    CONNACK, then PUBLISH packets, never reading anything

A flood is cut short once teplota's memory passes 512 MiB.

usage: bench/mqtt_flood.py [--seconds S] [--floods qos2,huge,noread]
       (defaults 20 and all three; TEPLOTA_BIN=... measures another build)
"""

import argparse
import os
import select
import socket
import threading

import benchlib as b

MEMORY_LIMIT_KIB = 512 * 1024
CONNACK5 = bytes([0x20, 0x03, 0x00, 0x00, 0x00])
CONNACK311 = bytes([0x20, 0x02, 0x00, 0x00])
PUBLISH_QOS2 = bytes([0x34, 106, 0x00, 0x01, ord("x"), 0x00, 0x01, 0x00]) + b"p" * 100
PUBLISH_QOS1 = bytes([0x32, 106, 0x00, 0x01, ord("x"), 0x00, 0x01, 0x00]) + b"p" * 100
HUGE = bytes([0x40, 0xFF, 0xFF, 0xFF, 0x7F])
FLOODS = {
    "qos2": (PUBLISH_QOS2 * 600, True),
    "huge": (b"\0" * 65536, True),
    "noread": (PUBLISH_QOS1 * 600, False),
}


class HostileBroker(threading.Thread):
    """Answers each connection's CONNECT with a CONNACK in its protocol
    version, then floods; reads (and drops) what the client sends unless
    told not to."""

    def __init__(self, name):
        super().__init__(daemon=True)
        self.name = name
        self.block, self.reads = FLOODS[name]
        self.listening = socket.socket()
        if not self.reads:
            self.listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        self.listening.bind(("127.0.0.1", 0))
        self.listening.listen(4)
        self.port = self.listening.getsockname()[1]
        self.sent = 0
        self.connections = 0
        self.stopping = threading.Event()

    def serve(self, connection):
        connection.settimeout(5)
        try:
            connect = connection.recv(4096)
        except OSError:
            return
        level = connect[8] if len(connect) > 8 else 4
        connection.sendall(CONNACK5 if level == 5 else CONNACK311)
        if self.name == "huge":
            connection.sendall(HUGE)
        connection.setblocking(False)
        at = 0
        while not self.stopping.is_set():
            readable, writable, _ = select.select([connection] if self.reads else [], [connection], [], 0.05)
            try:
                if readable and not connection.recv(65536):
                    return
                if writable:
                    n = connection.send(self.block[at:])
                    self.sent += n
                    at = (at + n) % len(self.block)
            except BlockingIOError:
                continue
            except OSError:
                return

    def run(self):
        self.listening.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                connection, _ = self.listening.accept()
            except socket.timeout:
                continue
            self.connections += 1
            with connection:
                self.serve(connection)

    def stop(self):
        self.stopping.set()
        self.join(timeout=3)
        self.listening.close()


def measure(name, seconds):
    work = b.scratch(f"mqtt-flood-{name}")
    broker = HostileBroker(name)
    broker.start()
    env = {"TEPLOTA_COM1": "sim", "TEPLOTA_MQTT": f"mqtt://127.0.0.1:{broker.port}/bench/t1"}
    ours = b.TmuxServer(b.TEPLOTA, work, env=env)
    try:
        ours.wait_for("Alt-X", timeout=15)
        rss_start = b.rss_kib(ours.pane_pid)
        lines_start = len(b.logged_readings(os.path.join(work, "teplota.txt")))
        queue = os.path.join(work, "teplota-mqtt.queue")
        queue_start = os.path.getsize(queue) if os.path.exists(queue) else 0
        meter = b.CpuMeter({"teplota": ours.pane_pid})
        meter.start()
        most, cut_short = b.peak_rss_kib(ours.pane_pid, seconds, MEMORY_LIMIT_KIB)
        most = max(most, rss_start)
        busy, _, wall = meter.stop()
        lines = len(b.logged_readings(os.path.join(work, "teplota.txt"))) - lines_start
        queued = (os.path.getsize(queue) if os.path.exists(queue) else 0) - queue_start
        alive = ours.alive()
    finally:
        ours.kill()
        broker.stop()
    note = " (cut short: memory past 512 MiB)" if cut_short else ""
    note += "" if alive else " (the program had ended)"
    print(f"{name:<8}{b.percent(busy['teplota']):>8}{rss_start:>10} KiB{most:>10} KiB{broker.connections:>7}"
          f"{broker.sent / 1048576:>10.1f} MiB{lines:>7}{queued:>10} B"
          f"{wall:>7.1f} s{note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--floods", default=",".join(FLOODS))
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux")])
    print(f"# teplota under a hostile MQTT broker ({b.machine_line()}; {b.TEPLOTA})")
    print(f"{'flood':<8}{'cpu':>8}{'rss start':>14}{'rss most':>14}{'conns':>7}{'sent':>14}"
          f"{'lines':>7}{'queued':>12}{'window':>9}")
    for name in args.floods.split(","):
        measure(name, args.seconds)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
