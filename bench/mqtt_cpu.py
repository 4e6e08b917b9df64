#!/usr/bin/env python3
"""What a reading costs at the rates devices really send, with MQTT on and
off, beside the simplest serial-to-MQTT bridge, in one run.

At 2 readings a second and at the line rate (384 a second of "dddd" CR),
one stream goes at once to three pty devices, each read by one of:

  teplota+MQTT  teplota with no terminal (its own session, standard output
                to a file), TEPLOTA_MQTT naming a mosquitto of the script's
                own on 127.0.0.1
  teplota       the same without TEPLOTA_MQTT
  mosquitto_pub `mosquitto_pub -l -q 1` with the tty as its standard input,
                in canonical mode (CR read as a line end, no echo): a bridge
                with no log and no durability

For each process as a whole, over a first window: processor time and
wake-ups per reading (times a thread was put on a processor, from
/proc/PID/task/*/schedstat, every thread looked at every 20 ms so that
io_uring's workers that end within the window count too), write calls and bytes written per reading
(/proc/PID/io), and the TCP segments and bytes it sent to the broker
(`ss -ti`); over a second window on the same stream, apart from the first
since tracing slows a process: system calls per reading by call
(`strace -c -f -p PID`). Afterwards every log, and what a subscriber got,
is checked for each reading sent.

Then, unless --rates-only: teplota+tmux beside tio+tmux and teplota beside
cat at the line rate (cpu.py's comparison) on all cores and again on two
(the script's own affinity set to cores 0 and 1, which every program it
starts inherits), and the latency of a lone reading (2 a second) and at
the line rate beside tio (latency.py). Last, each target is printed with
its figure and met or MISSED.

usage: bench/mqtt_cpu.py [--slow-window S] [--slow-strace S] [--window S] [--strace S]
                         [--runs N] [--rates-only]   (default 30, 20, 20 and 10 seconds, 1 run)
"""

import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import termios
import time

import benchlib as b
import cpu
import latency

TOPIC = "bench/t1"
PUB_TOPIC = "bench/pub"
SLOW_RATE = 2

# The targets, for the whole process.
TARGETS_SLOW_MQTT = {"wake-ups": 2.0, "system calls": 8.0, "pub ratio": 1.5}
TARGET_SLOW_PLAIN_WAKEUPS = 1.5
TARGETS_LINE_MQTT = {"system calls": 3.0, "pub ratio": 1.0}
MAX_TIO_RATIO = 0.7
MAX_CAT_RATIO = 1.0
MAX_LATENCY_TIO_RATIO = 2.0
MAX_LINE_RATE_P99_MS = 12.0

SUBJECTS = ("teplota+MQTT", "teplota", "mosquitto_pub")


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


def canonical(device):
    """Sets a device pty's slave as a user's script would for a line-based
    reader: canonical mode, CR taken as the line end, no echo."""
    attributes = termios.tcgetattr(device.slave)
    attributes[0] = (attributes[0] | termios.ICRNL) & ~(termios.IGNCR | termios.INLCR)
    attributes[3] = (attributes[3] | termios.ICANON) & ~(termios.ECHO | termios.ECHONL | termios.ECHOE |
                                                        termios.ECHOK)
    attributes[4] = attributes[5] = termios.B19200
    termios.tcsetattr(device.slave, termios.TCSANOW, attributes)


def process_io(pid):
    """(write calls, bytes written) of a process so far, from /proc/PID/io."""
    figures = {}
    with open(f"/proc/{pid}/io") as io:
        for line in io:
            name, value = line.split(":")
            figures[name] = int(value)
    return figures["syscw"], figures["wchar"]


def broker_sockets(port):
    """{pid: (data segments sent, bytes sent)} of every process connected to
    the broker's port, from `ss -ti`."""
    done = subprocess.run(["ss", "-tinpH", "state", "established", f"( dport = :{port} )"],
                          capture_output=True, text=True)
    found = {}
    pid = None
    for line in done.stdout.splitlines():
        owner = re.search(r"pid=(\d+)", line)
        if owner:
            pid = int(owner.group(1))
            continue
        segments = re.search(r"data_segs_out:(\d+)", line)
        sent = re.search(r"bytes_sent:(\d+)", line)
        if pid is not None:
            found[pid] = (int(segments.group(1)) if segments else 0, int(sent.group(1)) if sent else 0)
            pid = None
    return found


def wait_until_between(stream, rate):
    """Sleeps until half a period after the next reading is sent, so that a
    window of whole periods holds a whole number of readings."""
    while stream.started_at is None:
        time.sleep(0.01)
    period = 1.0 / rate
    elapsed = time.perf_counter() - stream.started_at
    time.sleep((int(elapsed / period) + 1.5) * period - elapsed)


def window_figures(pids, port, stream, seconds):
    """Processor time, wake-ups, writes and traffic to the broker of each
    named process over the next `seconds`, per reading sent meanwhile."""
    # Every thread, io_uring's workers too, which may end within the window.
    counter = b.TaskCounter(pids)
    begin = {name: (process_io(pid), b.preemptions(pid)) for name, pid in pids.items()}
    net_begin = broker_sockets(port)
    sent_before = stream.sent
    wall = time.perf_counter()
    counter.start()
    time.sleep(seconds)
    processes, threads, ended = counter.stop()
    wall = time.perf_counter() - wall
    readings = max(stream.sent - sent_before, 1)
    end = {name: (process_io(pid), b.preemptions(pid)) for name, pid in pids.items()}
    net_end = broker_sockets(port)
    figures = {"readings": readings, "wall": wall, "threads": {}, "threads ended": ended}
    for name, pid in pids.items():
        (calls0, bytes0), preempted0 = begin[name]
        (calls1, bytes1), preempted1 = end[name]
        ns, runs = processes[name]
        segments0, sent0 = net_begin.get(pid, (0, 0))
        segments1, sent1 = net_end.get(pid, (0, 0))
        figures[name] = {
            "us": ns / 1e3 / readings, "wake-ups": runs / readings,
            "preempted": (preempted1 - preempted0) / readings,
            "write calls": (calls1 - calls0) / readings, "bytes written": (bytes1 - bytes0) / readings,
            "segments": (segments1 - segments0) / readings, "bytes to broker": (sent1 - sent0) / readings,
        }
    for name, (ns, runs) in threads["teplota+MQTT"].items():
        figures["threads"][name] = (ns / 1e3 / readings, runs / readings)
    return figures


def traced_figures(pids, stream, rate, seconds, work):
    """System calls per reading of each named process by call, over the
    next `seconds`, strace following all its threads."""
    tracers = cpu.start_tracers(pids, work)
    wait_until_between(stream, rate)
    sent_before = stream.sent
    time.sleep(seconds)
    readings = max(stream.sent - sent_before, 1)
    return cpu.stop_tracers(tracers, readings), readings


def connected(port, pid):
    return pid in broker_sockets(port)


def wait_for(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not happen within {timeout:g} s")
        time.sleep(0.05)


def one_rate(rate, window, traced, broker, work):
    """The three subjects on one stream at `rate`; their figures."""
    folder = os.path.join(work, f"rate-{rate:g}")
    os.makedirs(folder)
    devices = {name: b.DevicePty() for name in SUBJECTS}
    canonical(devices["mosquitto_pub"])
    received_path = os.path.join(folder, "received.txt")
    received_file = open(received_path, "wb")
    subscriber = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-v",
                                   "-t", f"{TOPIC}-{rate:g}/reading", "-t", f"{PUB_TOPIC}-{rate:g}"],
                                  stdout=received_file)
    processes = {}
    folders = {}
    try:
        wait_for(lambda: connected(broker.port, subscriber.pid), "the subscriber's connection")
        for name in ("teplota+MQTT", "teplota"):
            folders[name] = os.path.join(folder, name.replace("+", "-"))
            os.makedirs(folders[name])
            env = dict(os.environ, TEPLOTA_COM1=devices[name].path)
            if name == "teplota+MQTT":
                env["TEPLOTA_MQTT"] = f"mqtt://127.0.0.1:{broker.port}/{TOPIC}-{rate:g}"
            with open(os.path.join(folders[name], "stdout.txt"), "wb") as out, \
                    open(os.path.join(folders[name], "stderr.txt"), "wb") as err:
                # A session of its own: no controlling terminal, as a service.
                processes[name] = subprocess.Popen([b.TEPLOTA], cwd=folders[name], env=env, stdin=subprocess.DEVNULL,
                                                   stdout=out, stderr=err, start_new_session=True)
        tty = os.open(devices["mosquitto_pub"].path, os.O_RDONLY | os.O_NOCTTY)
        processes["mosquitto_pub"] = subprocess.Popen(
            ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-l",
             "-t", f"{PUB_TOPIC}-{rate:g}"], stdin=tty, stdout=subprocess.DEVNULL, start_new_session=True)
        os.close(tty)
        for name in ("teplota+MQTT", "mosquitto_pub"):
            wait_for(lambda: connected(broker.port, processes[name].pid), f"{name}'s connection")
        for name in ("teplota+MQTT", "teplota"):
            stdout = os.path.join(folders[name], "stdout.txt")
            wait_for(lambda: os.path.getsize(stdout) > 0, f"{name}'s banner")
        time.sleep(1.5)  # start-up over: the first lines, the discovery messages

        warm_up = 3.0
        stream = b.Streamer(list(devices.values()), rate, seconds=warm_up + window + traced + 5.0)
        stream.start()
        time.sleep(warm_up)
        wait_until_between(stream, rate)
        pids = {name: process.pid for name, process in processes.items()}
        figures = window_figures(pids, broker.port, stream, window)
        if traced > 0:
            figures["calls"], figures["traced readings"] = traced_figures(pids, stream, rate, traced, folder)
        stream.join()
        time.sleep(1.5)  # the last readings through the line and to the broker
        for name in ("teplota+MQTT", "teplota"):
            processes[name].send_signal(signal.SIGTERM)
        for name in ("teplota+MQTT", "teplota"):
            processes[name].wait(10)
        time.sleep(0.5)
    finally:
        for process in processes.values():
            if process.poll() is None:
                process.kill()
                process.wait()
        subscriber.terminate()
        subscriber.wait()
        received_file.close()
        for device in devices.values():
            device.close()
    sent = stream.sent
    with open(received_path, "rb") as got:
        lines = got.read().split(b"\n")
    figures["sent"] = sent
    figures["lost"] = {}
    for name in ("teplota+MQTT", "teplota"):
        lost, wrong = b.count_lost(sent, b.logged_readings(os.path.join(folders[name], "teplota.txt")))
        figures["lost"][name] = (lost, wrong)
    figures["received"] = {
        "teplota+MQTT": sum(1 for line in lines if line.startswith(f"{TOPIC}-{rate:g}/reading ".encode())),
        "mosquitto_pub": sum(1 for line in lines if line.startswith(f"{PUB_TOPIC}-{rate:g} ".encode())),
    }
    return figures


def print_rate(rate, figures):
    readings = figures["readings"]
    print(f"# {rate:g} readings a second: {figures['wall']:.1f} s window, {readings} readings "
          f"({b.machine_line()}; load {os.getloadavg()[0]:.2f})")
    print(f"{'per reading, whole process':<34}" + "".join(f"{name:>15}" for name in SUBJECTS))

    def line(label, key, form):
        print(f"{label:<34}" + "".join(f"{format(figures[name][key], form):>15}" for name in SUBJECTS))

    line("processor time, us", "us", ".1f")
    line("wake-ups", "wake-ups", ".2f")
    line("  of them after a preemption", "preempted", ".2f")
    line("write calls (/proc/PID/io)", "write calls", ".2f")
    line("bytes written (/proc/PID/io)", "bytes written", ".1f")
    line("TCP segments to the broker", "segments", ".2f")
    line("bytes to the broker", "bytes to broker", ".1f")
    if "calls" in figures:
        print(f"{'system calls (strace -c -f)':<34}" +
              "".join(f"{sum(figures['calls'][name].values()):>15.2f}" for name in SUBJECTS) +
              f"   ({figures['traced readings']} readings)")
    print("  teplota+MQTT by thread: " + ", ".join(
        f"{name} {us:.1f} us {wakes:.2f} wake-ups" for name, (us, wakes) in sorted(figures["threads"].items())))
    if "calls" in figures:
        for name in SUBJECTS:
            calls = figures["calls"][name]
            listed = ", ".join(f"{call} {per:.2f}" for call, per in
                               sorted(calls.items(), key=lambda item: -item[1]) if per >= 0.005)
            print(f"  {name}: {listed}")
    sent = figures["sent"]
    logged = ", ".join(f"{name} logged {sent - lost}/{sent}{' (out of order!)' if wrong else ''}"
                       for name, (lost, wrong) in figures["lost"].items())
    received = ", ".join(f"{name} {got}/{sent}" for name, got in figures["received"].items())
    print(f"  {logged}; received by a subscriber: {received}")


def everything_kept(figures):
    sent = figures["sent"]
    return all(lost == 0 and not wrong for lost, wrong in figures["lost"].values()) and \
        all(got >= sent for got in figures["received"].values())


def tmux_comparison(label, cores, runs, work):
    """cpu.py's comparison `runs` times, on `cores` (None: all of them); the
    median of each figure the targets look at."""
    everything = os.sched_getaffinity(0)
    if cores:
        os.sched_setaffinity(0, cores)
    try:
        results = []
        for number in range(1, runs + 1):
            print(f"# cpu.py's comparison, {label}, run {number} of {runs}")
            results.append(cpu.one_run(cpu_arguments(), f"{label.replace(' ', '-')}-{number}", work))
            print(flush=True)
    finally:
        os.sched_setaffinity(0, everything)
    return {
        "tio ratio": statistics.median(run["tio ratio"] for run in results),
        "cat ratio": statistics.median(run["cat ratio"] for run in results),
        "tio ratios": [run["tio ratio"] for run in results],
        "cat ratios": [run["cat ratio"] for run in results],
        "ok": all(run["ok"] for run in results),
    }


def cpu_arguments():
    class Arguments:
        idle = 10.0
        stream = 30.0
        strace = 0.0
    return Arguments()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--slow-window", type=float, default=30.0, help="seconds measured at 2 readings a second")
    parser.add_argument("--slow-strace", type=float, default=20.0, help="seconds traced at 2 readings a second")
    parser.add_argument("--window", type=float, default=20.0, help="seconds measured at the line rate")
    parser.add_argument("--strace", type=float, default=10.0, help="seconds traced at the line rate")
    parser.add_argument("--runs", type=int, default=1,
                        help="runs of each tmux and cat comparison; the targets take their median")
    parser.add_argument("--rates-only", action="store_true",
                        help="leave out the tmux, cat and latency comparisons")
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("mosquitto", "mosquitto"), ("mosquitto_sub", "mosquitto-clients"), ("strace", "strace"),
                     ("ss", "iproute2")] + ([] if args.rates_only else [("tmux", "tmux"), ("tio", "tio")]))
    work = b.scratch("rates")
    broker = Broker(work)
    try:
        slow = one_rate(SLOW_RATE, args.slow_window, args.slow_strace, broker, work)
        print_rate(SLOW_RATE, slow)
        print(flush=True)
        line = one_rate(b.LINE_RATE, args.window, args.strace, broker, work)
        print_rate(b.LINE_RATE, line)
        print(flush=True)
    finally:
        broker.stop()
    kept = everything_kept(slow) and everything_kept(line)

    comparisons = {}
    if not args.rates_only:
        comparisons["all"] = tmux_comparison("all cores", None, args.runs, work)
        two = {0, 1} & os.sched_getaffinity(0)
        comparisons["two"] = tmux_comparison("cores 0 and 1", two if len(two) == 2 else None, args.runs, work)
        comparisons["lone"] = latency.measure(60, SLOW_RATE)
        print(flush=True)
        comparisons["stream"] = latency.measure(4000, b.LINE_RATE)
        print(flush=True)

    def verdict(good):
        return "met" if good else "MISSED"

    def pub_ratio(figures):
        theirs = figures["mosquitto_pub"]["us"]
        return figures["teplota+MQTT"]["us"] / theirs if theirs > 0 else float("inf")

    def calls(figures, name):
        return sum(figures["calls"][name].values()) if "calls" in figures else float("nan")

    print("# targets, for the whole process")
    checks = [
        ("2/s with MQTT: wake-ups per reading", slow["teplota+MQTT"]["wake-ups"],
         TARGETS_SLOW_MQTT["wake-ups"], ".2f"),
        ("2/s with MQTT: system calls per reading", calls(slow, "teplota+MQTT"),
         TARGETS_SLOW_MQTT["system calls"], ".2f"),
        ("2/s with MQTT: processor time, x mosquitto_pub -l", pub_ratio(slow), TARGETS_SLOW_MQTT["pub ratio"], ".2f"),
        ("2/s without MQTT: wake-ups per reading", slow["teplota"]["wake-ups"], TARGET_SLOW_PLAIN_WAKEUPS, ".2f"),
        ("line rate with MQTT: system calls per reading", calls(line, "teplota+MQTT"),
         TARGETS_LINE_MQTT["system calls"], ".2f"),
        ("line rate with MQTT: processor time, x mosquitto_pub -l", pub_ratio(line),
         TARGETS_LINE_MQTT["pub ratio"], ".2f"),
    ]
    if comparisons:
        lone, stream = comparisons["lone"], comparisons["stream"]
        runs = f" (median of {args.runs})" if args.runs > 1 else ""
        checks += [
            (f"teplota+tmux, x tio+tmux, all cores{runs}", comparisons["all"]["tio ratio"], MAX_TIO_RATIO, ".2f"),
            (f"teplota+tmux, x tio+tmux, two cores{runs}", comparisons["two"]["tio ratio"], MAX_TIO_RATIO, ".2f"),
            (f"teplota, x cat, all cores{runs}", comparisons["all"]["cat ratio"], MAX_CAT_RATIO, ".2f"),
            (f"teplota, x cat, two cores{runs}", comparisons["two"]["cat ratio"], MAX_CAT_RATIO, ".2f"),
            ("one-reading latency, x tio's (median)",
             lone["teplota"][0] / lone["tio"][0] if "teplota" in lone and "tio" in lone else float("inf"),
             MAX_LATENCY_TIO_RATIO, ".2f"),
            ("line rate latency, 99th percentile, ms",
             stream["teplota"][1] if "teplota" in stream else float("inf"), MAX_LINE_RATE_P99_MS, ".3f"),
        ]
        kept = kept and comparisons["all"]["ok"] and comparisons["two"]["ok"]
    for label, value, limit, form in checks:
        # The latency's bound is strict, the others are at most.
        strict = label.startswith("line rate latency")
        good = value < limit if strict else value <= limit
        print(f"  {label} {'<' if strict else '<='} {limit:g}: {format(value, form)}  {verdict(good)}")
    print(f"  nothing lost (every log, every subscriber, every comparison): {verdict(kept)}")
    return 0 if kept else 1


if __name__ == "__main__":
    sys.exit(main())
