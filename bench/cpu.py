#!/usr/bin/env python3
"""Processor time while idle and while the device streams at the full line
rate (384 readings a second of "dddd" CR), side by side in one run:

  teplota  in a tmux server of its own, TEPLOTA_COM1 = a pty's slave
  tio      in a tmux server of its own (tio -b 19200 -l --log-file F PTY)
  cat      reading an identical stream from another pty into a file

Each tmux server's own time counts toward its program: it is the terminal
that program draws on. Figures are percent of one core; ratios compare
teplota + its tmux with tio + its tmux, and teplota alone with cat.
Beside them come the counts that do not depend on the machine: wake-ups
(all threads, from schedstat) and threads during the stream, wake-ups while
idle, and, in a pass of its own after the measured stream (tracing slows a
process), each program's system calls per reading (`strace -c -f -p PID`).
Afterwards every log is checked for the readings sent. With --runs N the
whole comparison runs N times with fresh programs, and the targets are
judged on the medians.

usage: bench/cpu.py [--idle SECONDS] [--stream SECONDS] [--strace SECONDS] [--runs N]
                    (default 10, 30, 10 and 1)
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

import benchlib as b

# The targets at the line rate, for the whole teplota process.
MAX_SYSCALLS_PER_READING = 2.0
MAX_WAKEUPS_PER_READING = 0.5
MAX_THREADS = 2
MAX_CAT_RATIO = 1.0
MAX_TIO_RATIO = 0.7


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def strace_counts(path):
    """{system call: calls} from the table `strace -c` wrote."""
    counts = {}
    with open(path) as table:
        for line in table:
            fields = line.split()
            if len(fields) < 5 or not fields[0][0].isdigit() or fields[-1] == "total":
                continue
            counts[fields[-1]] = int(fields[3])
    return counts


def start_tracers(pids, work):
    """strace counting the system calls of each named process, all its
    threads, once every thread is attached."""
    tracers = {}
    for name, pid in pids.items():
        out = os.path.join(work, f"strace-{name.replace(' ', '-').replace('+', '-')}.txt")
        tracers[name] = (subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", out],
                                          stderr=subprocess.DEVNULL), out)
    time.sleep(1.0)  # every thread attached
    return tracers


def stop_tracers(tracers, readings):
    """{name: {system call: calls per reading}} of the tracers' processes."""
    per_reading = {}
    for name, (tracer, out) in tracers.items():
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        per_reading[name] = {call: count / max(readings, 1) for call, count in strace_counts(out).items()}
    return per_reading


def traced_stream(devices, pids, seconds, first, work):
    """Streams at the line rate for `seconds`, from reading number `first`
    on, while strace counts the system calls of each named process (all its
    threads); the calls of each per reading sent, by call."""
    tracers = start_tracers(pids, work)
    stream = b.Streamer(devices, b.LINE_RATE, seconds=seconds,
                        payload=lambda number: b.reading(first + number) + b"\r")
    stream.start()
    stream.join()
    time.sleep(0.5)  # the last readings through the line
    return stop_tracers(tracers, stream.sent), stream.sent


def one_run(args, number, work):
    """One comparison with fresh programs; prints its table and returns the
    figures the targets are judged on."""
    ours_dir, tio_dir = os.path.join(work, f"teplota-{number}"), os.path.join(work, f"tio-{number}")
    os.makedirs(ours_dir)
    os.makedirs(tio_dir)
    devices = {name: b.DevicePty() for name in ("teplota", "tio", "cat")}
    tio_log = os.path.join(tio_dir, "tio.log")
    cat_log = os.path.join(work, f"cat-{number}.log")

    ours = b.TmuxServer(b.TEPLOTA, ours_dir, env={"TEPLOTA_COM1": devices["teplota"].path})
    peer = b.TmuxServer(f"tio -b 19200 -l --log-file {tio_log} {devices['tio'].path}", tio_dir)
    with open(cat_log, "wb") as out:
        cat = subprocess.Popen(["cat"], stdin=devices["cat"].slave, stdout=out)
    traced, traced_sent = None, 0
    try:
        ours.wait_for("Stiskem Alt-X ukoncite program")
        peer.wait_for("Connected")
        time.sleep(2.0)  # start-up over: the first frames, tio's banner

        meter = b.CpuMeter({
            "teplota": ours.pane_pid, "tmux (teplota)": ours.server_pid,
            "tio": peer.pane_pid, "tmux (tio)": peer.server_pid,
            "cat": cat.pid,
        }, threads_of=ours.pane_pid)
        meter.start()
        time.sleep(args.idle)
        idle, idle_threads, idle_wall = meter.stop()
        idle_runs, idle_thread_runs = meter.runs, meter.thread_runs

        stream = b.Streamer(list(devices.values()), b.LINE_RATE, seconds=args.stream)
        meter.start()
        stream.start()
        threads = thread_count(ours.pane_pid)
        while stream.is_alive():
            stream.join(1.0)
            threads = max(threads, thread_count(ours.pane_pid))
        busy, busy_threads, busy_wall = meter.stop()
        busy_runs, busy_thread_runs = meter.runs, meter.thread_runs
        time.sleep(1.0)  # the last readings through the line

        if args.strace > 0:
            traced, traced_sent = traced_stream(
                list(devices.values()), {"teplota": ours.pane_pid, "tio": peer.pane_pid, "cat": cat.pid},
                args.strace, stream.sent, work)
            time.sleep(0.5)

        ours.send_keys("M-x")
        ours.wait_exit()
        peer.kill()
        cat.terminate()
        cat.wait()
    finally:
        ours.kill()
        peer.kill()

    sent = stream.sent
    total_sent = sent + traced_sent
    lost_ours, wrong_ours = b.count_lost(total_sent,
                                         b.logged_readings(os.path.join(ours_dir, "teplota.txt")))
    tio_got = b.captured_readings(tio_log)
    cat_got = b.captured_readings(cat_log)

    print(f"# run {number}: CPU, percent of one core ({b.machine_line()}; load {os.getloadavg()[0]:.2f})")
    print(f"# idle {idle_wall:.1f} s; streaming {busy_wall:.1f} s, {sent} readings "
          f"at {sent / (stream.ended_at - stream.started_at):.1f}/s")
    # Wake-ups: times put on a processor, per second idle and per reading streaming.
    print(f"{'process':<16}{'idle':>12}{'line rate':>12}{'wake/s idle':>13}{'wake/reading':>14}")

    def row(name, idle_share, busy_share, idle_count, busy_count):
        print(f"{name:<16}{b.percent(idle_share):>12}{b.percent(busy_share):>12}"
              f"{idle_count / idle_wall:>13.2f}{busy_count / max(sent, 1):>14.2f}")

    for name in meter.pids:
        row(name, idle[name], busy[name], idle_runs[name], busy_runs[name])
    for name in sorted(busy_threads):
        row("  " + name, idle_threads.get(name, 0.0), busy_threads[name], idle_thread_runs.get(name, 0),
            busy_thread_runs.get(name, 0))
    ours_idle = idle["teplota"] + idle["tmux (teplota)"]
    peer_idle = idle["tio"] + idle["tmux (tio)"]
    ours_busy = busy["teplota"] + busy["tmux (teplota)"]
    peer_busy = busy["tio"] + busy["tmux (tio)"]
    print(f"{'teplota+tmux':<16}{b.percent(ours_idle):>12}{b.percent(ours_busy):>12}")
    print(f"{'tio+tmux':<16}{b.percent(peer_idle):>12}{b.percent(peer_busy):>12}")
    print(f"ratio teplota+tmux / tio+tmux: idle {b.ratio(ours_idle, peer_idle)}, "
          f"line rate {b.ratio(ours_busy, peer_busy)}")
    print(f"ratio teplota / cat at line rate: {b.ratio(busy['teplota'], busy['cat'])}")
    print(f"teplota: {threads} thread(s) while streaming; {idle_runs['teplota']} wake-up(s) in "
          f"{idle_wall:.1f} s idle")
    if traced:
        print(f"# system calls per reading, strace -c -f over {args.strace:g} s at the line rate, "
              f"{traced_sent} readings")
        for name, calls in traced.items():
            listed = ", ".join(f"{call} {per:.2f}" for call, per in
                               sorted(calls.items(), key=lambda item: -item[1]) if per >= 0.005)
            print(f"{name:<8} total {sum(calls.values()):5.2f}: {listed}")
    print(b.logged_line(total_sent, lost_ours, wrong_ours, [("tio", tio_got), ("cat", cat_got)],
                        devices.values()))
    for device in devices.values():
        device.close()
    return {
        "tio ratio": ours_busy / peer_busy if peer_busy > 0 else float("inf"),
        "cat ratio": busy["teplota"] / busy["cat"] if busy["cat"] > 0 else float("inf"),
        "wake-ups": busy_runs["teplota"] / max(sent, 1),
        "threads": threads,
        "idle wake-ups": idle_runs["teplota"],
        "system calls": sum(traced["teplota"].values()) if traced else None,
        "ok": lost_ours == 0 and not wrong_ours,
    }


def verdict(good):
    return "met" if good else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("--stream", type=float, default=30.0)
    parser.add_argument("--strace", type=float, default=10.0,
                        help="seconds of the stream traced for system calls; 0 for none")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux"), ("tio", "tio")] + ([("strace", "strace")] if args.strace > 0 else []))

    work = b.scratch("cpu")
    runs = []
    for number in range(1, args.runs + 1):
        runs.append(one_run(args, number, work))
        print(flush=True)

    def median(key):
        return statistics.median(run[key] for run in runs)

    syscalls = [run["system calls"] for run in runs if run["system calls"] is not None]
    idle_wakeups = max(run["idle wake-ups"] for run in runs)
    print(f"# targets, the median of {len(runs)} run(s) where a figure differs between runs")
    if syscalls:
        print(f"  system calls per reading <= {MAX_SYSCALLS_PER_READING}: {statistics.median(syscalls):.2f}"
              f"  {verdict(statistics.median(syscalls) <= MAX_SYSCALLS_PER_READING)}")
    print(f"  wake-ups per reading <= {MAX_WAKEUPS_PER_READING}: {median('wake-ups'):.2f}"
          f"  {verdict(median('wake-ups') <= MAX_WAKEUPS_PER_READING)}")
    print(f"  threads <= {MAX_THREADS}: {max(run['threads'] for run in runs)}"
          f"  {verdict(max(run['threads'] for run in runs) <= MAX_THREADS)}")
    print(f"  no wake-up in at least 10 s idle: {idle_wakeups} in {args.idle:g} s, the most of any run"
          f"  {verdict(idle_wakeups == 0 and args.idle >= 10)}")
    print(f"  teplota <= {MAX_CAT_RATIO}x cat: {median('cat ratio'):.2f}x"
          f"  {verdict(median('cat ratio') <= MAX_CAT_RATIO)}")
    print(f"  teplota+tmux <= {MAX_TIO_RATIO}x tio+tmux: {median('tio ratio'):.2f}x"
          f" (runs: {', '.join('%.2fx' % run['tio ratio'] for run in runs)})"
          f"  {verdict(median('tio ratio') <= MAX_TIO_RATIO)}")
    return 0 if all(run["ok"] for run in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
