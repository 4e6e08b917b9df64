#!/usr/bin/env python3
"""What publishing to an MQTT broker costs per reading at the full line rate
(384 readings a second of "dddd" CR): teplota in a tmux server of its own,
TEPLOTA_COM1 a pty's slave, once without TEPLOTA_MQTT and once publishing
to a mosquitto of the script's own on 127.0.0.1, the same stream each time.

For each run, over one window: processor time per reading and wake-ups
per reading (times put on a processor, from /proc/PID/task/*/schedstat) of
the whole process and of each of its threads by name; over a second window
with the same stream: system calls per reading of the process and of each
thread (perf stat on raw_syscalls:sys_enter, per thread), kept apart from
the first since tracing adds its own time. The program's thread is the
one named teplota, the publisher's teplota-mqtt. Afterwards the log and
what a subscriber received are checked for every reading sent.

usage: bench/mqtt_cpu.py [--window SECONDS]   (default 20)
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import time

import benchlib as b

TOPIC = "bench/t1"


class Broker:
    """mosquitto on 127.0.0.1 with a folder of its own, anyone may publish.
    Its port stays bound by the script (SO_REUSEADDR, not listening), so
    nobody else takes it."""

    def __init__(self, folder):
        self.holder = socket.socket()
        self.holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.holder.bind(("127.0.0.1", 0))
        self.port = self.holder.getsockname()[1]
        config = os.path.join(folder, "mosquitto.conf")
        with open(config, "w") as out:
            out.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                      "max_queued_messages 0\n" + ("user root\n" if os.geteuid() == 0 else ""))
        self.log = open(os.path.join(folder, "mosquitto.log"), "wb")
        self.process = subprocess.Popen(["mosquitto", "-c", config], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not self.listening():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("mosquitto does not listen")
            time.sleep(0.05)

    def listening(self):
        wanted = f":{self.port:04X}"
        with open("/proc/net/tcp") as table:
            return any(line.split()[1].endswith(wanted) and line.split()[3] == "0A" for line in table.readlines()[1:])

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.holder.close()


def syscalls_per_thread(pid, seconds):
    """System calls of each thread of pid over the next `seconds`, by name."""
    done = subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "--per-thread", "-x", ",", "-p", str(pid),
                           "--", "sleep", str(seconds)], capture_output=True, text=True)
    counts = {}
    for line in done.stderr.splitlines():
        fields = line.split(",")
        if len(fields) < 3 or "raw_syscalls" not in line:
            continue
        name = re.sub(r"-\d+$", "", fields[0].strip())
        value = fields[1].strip()
        counts[name] = counts.get(name, 0) + (int(value) if value.isdigit() else 0)
    return counts


def run(mode, broker, window, work):
    folder = os.path.join(work, mode)
    os.makedirs(folder)
    device = b.DevicePty()
    env = {"TEPLOTA_COM1": device.path}
    subscriber = None
    received_path = os.path.join(folder, "received.txt")
    if mode == "on":
        env["TEPLOTA_MQTT"] = f"mqtt://127.0.0.1:{broker.port}/{TOPIC}"
        with open(received_path, "wb") as out:
            subscriber = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                                           "-t", f"{TOPIC}/reading"], stdout=out)
        time.sleep(0.5)
    ours = b.TmuxServer(b.TEPLOTA, folder, env=env)
    try:
        ours.wait_for("Stiskem Alt-X ukoncite program")
        time.sleep(2.0)  # start-up over: the first frames, the connection
        pid = ours.pane_pid
        stream = b.Streamer([device], b.LINE_RATE, seconds=2 * window + 2)
        stream.start()
        time.sleep(1.0)
        meter = b.CpuMeter({"teplota": pid, "mosquitto": broker.process.pid}, threads_of=pid)
        meter.start()
        sent_before = stream.sent
        time.sleep(window)
        cpu, thread_cpu, wall = meter.stop()
        cpu_readings = stream.sent - sent_before
        sent_before = stream.sent
        calls = syscalls_per_thread(pid, window)
        call_readings = stream.sent - sent_before
        stream.join()
        time.sleep(1.0)
        ours.send_keys("M-x")
        ours.wait_exit()
    finally:
        ours.kill()
        if subscriber:
            time.sleep(0.5)
            subscriber.terminate()
            subscriber.wait()
        device.close()
    lost, wrong = b.count_lost(stream.sent, b.logged_readings(os.path.join(folder, "teplota.txt")))
    received = None
    if subscriber:
        with open(received_path, "rb") as got:
            received = got.read().count(b'"text":"')
    return {
        "cpu": cpu, "threads": thread_cpu, "wall": wall, "runs": meter.runs, "thread_runs": meter.thread_runs,
        "cpu_readings": cpu_readings, "calls": calls, "call_readings": call_readings, "sent": stream.sent,
        "lost": lost, "wrong": wrong, "received": received,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--window", type=float, default=20.0)
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux"), ("mosquitto", "mosquitto"), ("mosquitto_sub", "mosquitto-clients"),
                     ("perf", "linux-perf")])
    work = b.scratch("mqtt")
    broker = Broker(work)
    try:
        results = {mode: run(mode, broker, args.window, work) for mode in ("off", "on")}
    finally:
        broker.stop()

    print(f"# MQTT at the line rate, teplota without and with TEPLOTA_MQTT ({b.machine_line()})")
    print(f"# {args.window:.0f} s for processor time and wake-ups, then {args.window:.0f} s for system calls, "
          f"{b.LINE_RATE} readings a second")
    names = sorted(set(results["off"]["threads"]) | set(results["on"]["threads"]))
    print(f"{'':<26}{'off':>12}{'on':>12}")

    def line(label, value):
        print(f"{label:<26}" + "".join(f"{value(results[mode]):>12}" for mode in ("off", "on")))

    line("processor us/reading", lambda r: f"{r['cpu']['teplota'] * r['wall'] * 1e4 / r['cpu_readings']:.1f}")
    for name in names:
        line(f"  {name}", lambda r, n=name: f"{r['threads'].get(n, 0.0) * r['wall'] * 1e4 / r['cpu_readings']:.1f}")
    line("wake-ups/reading", lambda r: f"{r['runs']['teplota'] / r['cpu_readings']:.2f}")
    for name in names:
        line(f"  {name}", lambda r, n=name: f"{r['thread_runs'].get(n, 0) / r['cpu_readings']:.2f}")
    line("system calls/reading", lambda r: f"{sum(r['calls'].values()) / r['call_readings']:.2f}")
    for name in names:
        line(f"  {name}", lambda r, n=name: f"{r['calls'].get(n, 0) / r['call_readings']:.2f}")
    line("mosquitto us/reading", lambda r: f"{r['cpu']['mosquitto'] * r['wall'] * 1e4 / r['cpu_readings']:.1f}")
    ok = True
    for mode in ("off", "on"):
        r = results[mode]
        got = "" if r["received"] is None else f", received by a subscriber {r['received']}/{r['sent']}"
        print(f"{mode}: logged {r['sent'] - r['lost']}/{r['sent']}{' (out of order!)' if r['wrong'] else ''}{got}")
        ok = ok and r["lost"] == 0 and not r["wrong"] and (r["received"] is None or r["received"] >= r["sent"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
