#!/usr/bin/env python3
"""Soak: an hour at the full line rate (384 readings a second of "dddd" CR),
side by side in one run:

  teplota  in tmux, TEPLOTA_COM1 = a pty's slave
  tio      in tmux on an identical stream (tio -b 19200 -l --log-file F PTY)

Every reading must be logged (teplota.txt: in order, none missing;
prumtep.txt: one average for every five), and memory must stay flat: the
resident set is sampled every ten seconds, and its growth after the first
minute is what counts (target: at most 256 KiB). Prints both programs'
resident sets and processor time.

usage: bench/soak.py [--minutes M]   (default 60)
"""

import argparse
import os
import sys
import time

import benchlib as b

WARM_UP = 60.0  # seconds before the resident set counts
FLAT_KIB = 256
SAMPLE = 10.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=60.0)
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux"), ("tio", "tio")])

    work = b.scratch("soak")
    dirs = {name: os.path.join(work, name) for name in ("teplota", "tio")}
    for path in dirs.values():
        os.makedirs(path)
    devices = {name: b.DevicePty() for name in ("teplota", "tio")}
    tio_log = os.path.join(dirs["tio"], "tio.log")
    ours = b.TmuxServer(b.TEPLOTA, dirs["teplota"], env={"TEPLOTA_COM1": devices["teplota"].path})
    peer = b.TmuxServer(f"tio -b 19200 -l --log-file {tio_log} {devices['tio'].path}", dirs["tio"])
    seconds = args.minutes * 60.0
    samples = {"teplota": [], "tio": []}
    try:
        ours.wait_for("Stiskem Alt-X ukoncite program")
        peer.wait_for("Connected")
        time.sleep(1.0)
        pids = {"teplota": ours.pane_pid, "tio": peer.pane_pid}
        cpu_start = {name: b.cpu_seconds(pid) for name, pid in pids.items()}
        stream = b.Streamer(list(devices.values()), b.LINE_RATE, seconds=seconds)
        stream.start()
        start = time.perf_counter()
        while stream.is_alive():
            elapsed = time.perf_counter() - start
            for name, pid in pids.items():
                samples[name].append((elapsed, b.rss_kib(pid)))
            if len(samples["teplota"]) % 30 == 1:
                print(f"# {elapsed / 60:5.1f} min: RSS teplota {samples['teplota'][-1][1]} KiB, "
                      f"tio {samples['tio'][-1][1]} KiB", flush=True)
            stream.join(SAMPLE)
        wall = time.perf_counter() - start
        cpu = {name: 100.0 * (b.cpu_seconds(pid) - cpu_start[name]) / wall for name, pid in pids.items()}
        time.sleep(1.0)
        ours.send_keys("M-x")
        exited = ours.wait_exit(10)
        peer.kill()
    finally:
        ours.kill()
        peer.kill()
        for device in devices.values():
            device.close()

    sent = stream.sent
    lost, wrong = b.count_lost(sent, b.logged_readings(os.path.join(dirs["teplota"], "teplota.txt")))
    with open(os.path.join(dirs["teplota"], "prumtep.txt"), "rb") as averages:
        average_lines = averages.read().count(b"\r\n")
    tio_lost = sent - b.captured_readings(tio_log)

    print(f"# soak: {wall / 60:.1f} min at {b.LINE_RATE} readings/s, {sent} readings ({b.machine_line()})")
    growth = {}
    for name, points in samples.items():
        settled = [rss for at, rss in points if at >= WARM_UP] or [points[-1][1]]
        growth[name] = max(settled) - settled[0]
        print(f"{name:<8} RSS KiB: start {points[0][1]}, after warm-up {settled[0]}, "
              f"min {min(settled)}, max {max(settled)}, end {points[-1][1]}; growth {growth[name]} KiB; "
              f"CPU {cpu[name]:.3f} % of one core")
    print(f"teplota  logged {sent - lost}/{sent}{' (out of order!)' if wrong else ''}, "
          f"averages {average_lines}/{sent // 5}, ended with Alt-X: {exited}")
    print(f"tio      logged {sent - tio_lost}/{sent}")
    print(f"ratio of growth teplota / tio: {b.ratio(growth['teplota'], growth['tio'])}")
    ok = lost == 0 and not wrong and average_lines == sent // 5 and growth["teplota"] <= FLAT_KIB and exited
    print(f"targets: every reading logged, RSS flat (growth <= {FLAT_KIB} KiB): {'met' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
