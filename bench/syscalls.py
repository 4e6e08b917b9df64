#!/usr/bin/env python3
"""System calls, syncs and wake-ups per reading while the device streams at
the full line rate (384 readings a second) into teplota on a pty, in a tmux
server of its own, and while it idles after the stream.

Two runs of the same program: one under `strace -c -f` for the system
calls (strace slows what it traces, so the wake-ups come from the other),
one untraced for the wake-ups of each thread, from /proc schedstat.

usage: bench/syscalls.py [--stream SECONDS] [--idle SECONDS]   (default 10 and 5)
       TEPLOTA_BIN=path/to/teplota bench/syscalls.py           (another build)
"""

import argparse
import os
import sys
import time

import benchlib as b


def stream_into(server, device, seconds):
    server.wait_for("Stiskem Alt-X ukoncite program")
    time.sleep(1.0)  # start-up over
    stream = b.Streamer([device], b.LINE_RATE, seconds=seconds)
    stream.start()
    return stream


def parse_strace_summary(path):
    """{syscall: calls} from strace -c's table."""
    calls = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    return calls


def traced(args, work):
    os.makedirs(work)
    device = b.DevicePty()
    summary = os.path.join(work, "strace.txt")
    server = b.TmuxServer(f"strace -c -f -o {summary} {b.TEPLOTA}", work, env={"TEPLOTA_COM1": device.path})
    try:
        stream = stream_into(server, device, args.stream)
        stream.join()
        time.sleep(1.0)
        server.send_keys("M-x")
        server.wait_exit(10.0)
    finally:
        server.kill()
        device.close()
    return stream.sent, parse_strace_summary(summary)


def untraced(args, work):
    os.makedirs(work)
    device = b.DevicePty()
    server = b.TmuxServer(b.TEPLOTA, work, env={"TEPLOTA_COM1": device.path})
    try:
        server.wait_for("Stiskem Alt-X ukoncite program")
        time.sleep(1.0)
        meter = b.CpuMeter({"teplota": server.pane_pid}, threads_of=server.pane_pid)
        meter.start()
        stream = stream_into(server, device, args.stream)
        stream.join()
        busy, _, busy_wall = meter.stop()
        busy_runs, busy_thread_runs = dict(meter.runs), dict(meter.thread_runs)
        time.sleep(1.0)  # the last readings through the line and their write-behind
        meter.start()
        time.sleep(args.idle)
        _, _, idle_wall = meter.stop()
        idle_runs = dict(meter.runs)
        server.send_keys("M-x")
        server.wait_exit(10.0)
    finally:
        server.kill()
        device.close()
    lost, wrong = b.count_lost(stream.sent, b.logged_readings(os.path.join(work, "teplota.txt")))
    return stream.sent, busy["teplota"], busy_runs, busy_thread_runs, idle_runs, idle_wall, lost, wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stream", type=float, default=10.0)
    parser.add_argument("--idle", type=float, default=5.0)
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux"), ("strace", "strace")])
    work = b.scratch("syscalls")

    sent, calls = traced(args, os.path.join(work, "traced"))
    sent2, cpu, runs, thread_runs, idle_runs, idle_wall, lost, wrong = untraced(args, os.path.join(work, "untraced"))

    print(f"# {b.TEPLOTA} ({b.machine_line()})")
    print(f"# traced: {sent} readings in {args.stream:.0f} s at the line rate; whole run, start and Alt-X included")
    total = sum(calls.values())
    print(f"system calls per reading: {total / max(sent, 1):.2f} ({total} in all)")
    for name in ("fdatasync", "fsync", "write", "ppoll", "epoll_wait", "read", "futex"):
        if name in calls:
            print(f"  {name:<12}{calls[name]:>8}  {calls[name] / max(sent, 1):.3f}/reading"
                  f"  {calls[name] / args.stream:.2f}/s")
    print(f"# untraced: {sent2} readings, teplota {b.percent(cpu)} of one core at the line rate")
    print(f"wake-ups per reading: {runs['teplota'] / max(sent2, 1):.2f}; idle afterwards: "
          f"{idle_runs['teplota'] / idle_wall:.2f}/s")
    for name in sorted(thread_runs):
        print(f"  {name:<20}{thread_runs[name] / max(sent2, 1):.3f}/reading")
    print(b.logged_line(sent2, lost, wrong, [], []))
    return 0 if lost == 0 and not wrong else 1


if __name__ == "__main__":
    sys.exit(main())
