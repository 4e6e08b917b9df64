#!/usr/bin/env python3
"""What a reading costs one teplota without MQTT at a device's rate (2 a
second by default), with no terminal: each build named runs in turn on a
pty device of its own, started in a session of its own with standard
output to a file, logging in a scratch folder on the disk.

For each run, per reading sent over the window: processor time and
wake-ups of the whole process (/proc/PID/task/*/schedstat, io_uring's
workers included, looked at every 20 ms by benchlib.TaskCounter so that a
worker that ends within the window counts too), each thread's share, and then, over a
second window, the system calls by call (`strace -c -f`). With --trace, a
`strace -f -tt` of a few seconds is kept in the scratch folder and its
path printed, to see what each call is for. Every reading sent is checked
in teplota.txt afterwards.

usage: bench/slow_rate.py [--rate R] [--window S] [--strace S] [--runs N] [--trace S] [BIN ...]
       (defaults 2, 30, 20, 1, 0 and the build's teplota; several BINs alternate run by run)
"""

import argparse
import os
import signal
import subprocess
import sys
import time

import benchlib as b
import cpu


def one_run(binary, rate, window, traced, trace, work):
    folder = os.path.join(work, f"run-{len(os.listdir(work))}")
    os.makedirs(folder)
    device = b.DevicePty()
    env = dict(os.environ, TEPLOTA_COM1=device.path)
    env.pop("TEPLOTA_MQTT", None)
    with open(os.path.join(folder, "stdout.txt"), "wb") as out, \
            open(os.path.join(folder, "stderr.txt"), "wb") as err:
        process = subprocess.Popen([binary], cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   start_new_session=True)
    figures = {}
    try:
        deadline = time.monotonic() + 10
        while os.path.getsize(os.path.join(folder, "stdout.txt")) == 0:
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError("teplota shows no banner")
            time.sleep(0.05)
        time.sleep(1.0)
        warm_up = 3.0
        stream = b.Streamer([device], rate, seconds=warm_up + window + traced + trace + 3.0)
        stream.start()
        time.sleep(warm_up)
        # io_uring's workers come and go: TaskCounter counts those that end too.
        counter = b.TaskCounter({"teplota": process.pid})
        sent0 = stream.sent
        preempted0 = b.preemptions(process.pid)
        counter.start()
        time.sleep(window)
        processes, threads, ended = counter.stop()
        preempted1 = b.preemptions(process.pid)
        readings = max(stream.sent - sent0, 1)
        ns, runs = processes["teplota"]
        figures["readings"] = readings
        figures["us"] = ns / 1e3 / readings
        figures["wake-ups"] = runs / readings
        figures["threads"] = {name: (ns / 1e3 / readings, runs / readings)
                              for name, (ns, runs) in threads["teplota"].items()}
        figures["gone"] = ended
        figures["preempted"] = (preempted1 - preempted0) / readings
        if traced > 0:
            tracers = cpu.start_tracers({"teplota": process.pid}, folder)
            sent0 = stream.sent
            time.sleep(traced)
            figures["calls"] = cpu.stop_tracers(tracers, max(stream.sent - sent0, 1))["teplota"]
        if trace > 0:
            path = os.path.join(folder, "trace.txt")
            tracer = subprocess.Popen(["strace", "-f", "-tt", "-p", str(process.pid), "-o", path],
                                      stderr=subprocess.DEVNULL)
            time.sleep(trace)
            tracer.send_signal(signal.SIGINT)
            tracer.wait()
            figures["trace"] = path
        stream.join()
        time.sleep(1.5)
        process.send_signal(signal.SIGTERM)
        process.wait(10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        device.close()
    lost, wrong = b.count_lost(stream.sent, b.logged_readings(os.path.join(folder, "teplota.txt")))
    figures["lost"] = (lost, wrong, stream.sent)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=float, default=2.0)
    parser.add_argument("--window", type=float, default=30.0)
    parser.add_argument("--strace", type=float, default=20.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--trace", type=float, default=0.0, help="seconds of strace -f -tt kept")
    parser.add_argument("binaries", nargs="*")
    arguments = parser.parse_args()
    binaries = arguments.binaries or [b.TEPLOTA]
    b.need_packages([("strace", "strace")])
    work = b.scratch("slow-rate")
    if arguments.trace > 0:
        work = os.path.join("/tmp", os.path.basename(work) + "-kept")
        os.makedirs(work)
    print(b.machine_line())
    for run in range(arguments.runs):
        for binary in binaries:
            load = os.getloadavg()[0]
            f = one_run(binary, arguments.rate, arguments.window, arguments.strace, arguments.trace, work)
            lost, wrong, sent = f["lost"]
            print(f"{binary}  run {run + 1}  load {load:.1f}  {f['readings']} readings: "
                  f"{f['us']:.0f} us, {f['wake-ups']:.2f} wake-ups a reading ({f['preempted']:.2f} of them preemptions)"
                  + (f" ({f['gone']} thread(s) ended in the window)" if f["gone"] else ""))
            for name, (us, runs) in sorted(f["threads"].items(), key=lambda item: -item[1][1]):
                print(f"    {name:16} {us:6.0f} us {runs:5.2f} wake-ups")
            if "calls" in f:
                calls = f["calls"]
                print(f"    system calls {sum(calls.values()):.2f}: " +
                      ", ".join(f"{name} {count:.2f}" for name, count in
                                sorted(calls.items(), key=lambda item: -item[1]) if count >= 0.01))
            if "trace" in f:
                print(f"    trace: {f['trace']}")
            print(f"    logged: {sent - lost} of {sent}" + ("" if not wrong else ", out of order"))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
