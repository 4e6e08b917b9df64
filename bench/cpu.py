#!/usr/bin/env python3
"""Processor time while idle and while the device streams at the full line
rate (384 readings a second of "dddd" CR), side by side in one run:

  teplota  in a tmux server of its own, TEPLOTA_COM1 = a pty's slave
  tio      in a tmux server of its own (tio -b 19200 -l --log-file F PTY)
  cat      reading an identical stream from another pty into a file

Each tmux server's own time counts toward its program: it is the terminal
that program draws on. Figures are percent of one core; ratios compare
teplota + its tmux with tio + its tmux. Afterwards every log is checked
for the readings sent.

usage: bench/cpu.py [--idle SECONDS] [--stream SECONDS]   (default 30 and 30)
"""

import argparse
import os
import subprocess
import sys
import time

import benchlib as b


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--idle", type=float, default=30.0)
    parser.add_argument("--stream", type=float, default=30.0)
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux"), ("tio", "tio")])

    work = b.scratch("cpu")
    ours_dir, tio_dir = os.path.join(work, "teplota"), os.path.join(work, "tio")
    os.makedirs(ours_dir)
    os.makedirs(tio_dir)
    devices = {name: b.DevicePty() for name in ("teplota", "tio", "cat")}
    tio_log = os.path.join(tio_dir, "tio.log")
    cat_log = os.path.join(work, "cat.log")

    ours = b.TmuxServer(b.TEPLOTA, ours_dir, env={"TEPLOTA_COM1": devices["teplota"].path})
    peer = b.TmuxServer(f"tio -b 19200 -l --log-file {tio_log} {devices['tio'].path}", tio_dir)
    with open(cat_log, "wb") as out:
        cat = subprocess.Popen(["cat"], stdin=devices["cat"].slave, stdout=out)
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
        stream.join()
        busy, busy_threads, busy_wall = meter.stop()
        busy_runs, busy_thread_runs = meter.runs, meter.thread_runs
        time.sleep(1.0)  # the last readings through the line

        ours.send_keys("M-x")
        ours.wait_exit()
        peer.kill()
        cat.terminate()
        cat.wait()
    finally:
        ours.kill()
        peer.kill()

    sent = stream.sent
    lost_ours, wrong_ours = b.count_lost(sent, b.logged_readings(os.path.join(ours_dir, "teplota.txt")))
    tio_got = b.captured_readings(tio_log)
    cat_got = b.captured_readings(cat_log)

    print(f"# CPU, percent of one core ({b.machine_line()})")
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
    print(f"targets: teplota idle < 0.05 %: {'met' if idle['teplota'] < 0.05 else 'MISSED'}; "
          f"line rate teplota+tmux <= 0.9x tio+tmux: {'met' if ours_busy <= 0.9 * peer_busy else 'MISSED'}")
    print(b.logged_line(sent, lost_ours, wrong_ours, [("tio", tio_got), ("cat", cat_got)], devices.values()))
    for device in devices.values():
        device.close()
    return 0 if lost_ours == 0 and not wrong_ours else 1


if __name__ == "__main__":
    sys.exit(main())
