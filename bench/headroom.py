#!/usr/bin/env python3
"""Headroom: the highest rate, in readings a second, that is logged with
none lost, as a multiple of the line rate (384 readings a second), side by
side in one run:

  teplota  in tmux, its stand-in UART running at the step's multiple of
           the line rate (TEPLOTA_BENCH_LINE_RATE_MULTIPLIER), so what it
           loses it loses where the system itself drops bytes: at its
           128-byte receive queue
  tio      in tmux, tio -b 19200 -l --log-file F DEVICE
  cat      DEVICE into a file

At each rate of a ladder, fresh programs get the same stream of "dddd" CR
readings, each written as it falls due (several in one write only when the
writer falls behind), for a few seconds; a reading is lost when it is not
in the program's log, or when the device pty would not take it (a real
line cannot wait either). teplota also counts as behind at a rate when it
shows the last reading only well after the stream ended (buffers on the
way, the kernel's among them, hid a backlog for a few seconds). The ladder
stops once every program has lost readings, or at the writer's own limit.

usage: bench/headroom.py [--seconds S] [--max-multiple M]   (default 5 and 2000)
"""

import argparse
import os
import subprocess
import sys
import time

import benchlib as b

LADDER = [1, 10, 25, 50, 100, 150, 200, 300, 400, 600, 800, 1000, 1500, 2000]


def run_step(multiple, seconds):
    """One rate for all three; the readings each lost, and the rate reached."""
    work = b.scratch(f"headroom-{multiple}")
    dirs = {name: os.path.join(work, name) for name in ("teplota", "tio")}
    for path in dirs.values():
        os.makedirs(path)
    devices = {name: b.DevicePty() for name in ("teplota", "tio", "cat")}
    tio_log = os.path.join(dirs["tio"], "tio.log")
    cat_log = os.path.join(work, "cat.log")
    ours = b.TmuxServer(b.TEPLOTA, dirs["teplota"],
                        env={"TEPLOTA_COM1": devices["teplota"].path,
                             "TEPLOTA_BENCH_LINE_RATE_MULTIPLIER": str(multiple)})
    peer = b.TmuxServer(f"tio -b 19200 -l --log-file {tio_log} {devices['tio'].path}", dirs["tio"])
    with open(cat_log, "wb") as out:
        cat = subprocess.Popen(["cat"], stdin=devices["cat"].slave, stdout=out)
    try:
        ours.wait_for("Stiskem Alt-X ukoncite program")
        peer.wait_for("Connected")
        time.sleep(0.5)
        rate = multiple * b.LINE_RATE
        stream = b.Streamer(list(devices.values()), rate, count=max(2000, int(rate * seconds)))
        stream.start()
        stream.join()
        # How long teplota takes to show the last reading once the stream
        # has ended: near nothing when it kept up, the backlog it worked
        # off from its buffers when it did not.
        last = b.shaped(b.reading(stream.sent - 1)).decode() + " st.Celsia"
        try:
            ours.wait_for(last, timeout=15.0)
            drain = time.perf_counter() - stream.ended_at
        except RuntimeError:
            drain = None
        time.sleep(1.0)  # what tio and cat hold goes through
        ours.send_keys("M-x")
        ours.wait_exit(10)
        peer.kill()
        time.sleep(0.2)
        cat.terminate()
        cat.wait()
    finally:
        ours.kill()
        peer.kill()
        for device in devices.values():
            device.close()
    sent = stream.sent
    lost = {}
    lost["teplota"], wrong = b.count_lost(sent, b.logged_readings(os.path.join(dirs["teplota"], "teplota.txt")))
    if wrong:
        lost["teplota"] = max(lost["teplota"], 1)
    for name, path in (("tio", tio_log), ("cat", cat_log)):
        lost[name] = sent - b.captured_readings(path)
    refused = {name: b.refused_readings(device) for name, device in devices.items()}
    for name in devices:
        lost[name] = max(lost[name], refused[name])
    reached = sent / (stream.ended_at - stream.started_at)
    return lost, refused["teplota"], sent, reached, drain


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--max-multiple", type=int, default=2000)
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux"), ("tio", "tio")])

    print(f"# headroom: readings a second logged with none lost ({b.machine_line()}; "
          f"load {os.getloadavg()[0]:.2f})")
    # teplota's readings lost before its 128-byte queue are those its device
    # pty refused: the host side of the line fell behind. The rest it lost
    # at the queue, where the system itself drops bytes.
    print(f"{'multiple':>9}{'rate/s':>10}{'reached/s':>11}{'sent':>9}   lost: teplota (before the queue)"
          f"      tio      cat   teplota's last shown after")
    best = {"teplota": 0, "tio": 0, "cat": 0}
    failed = set()
    best_before_queue = 0
    failed_before_queue = False
    for multiple in LADDER:
        if multiple > args.max_multiple:
            break
        lost, refused, sent, reached, drain = run_step(multiple, args.seconds)
        shown = f"{drain:.2f} s" if drain is not None else "never"
        print(f"{multiple:>8}x{multiple * b.LINE_RATE:>10}{reached:>11.0f}{sent:>9}"
              f"   {lost['teplota']:>13} ({refused:>6})         {lost['tio']:>9}{lost['cat']:>9}   {shown:>10}",
              flush=True)
        # A rate teplota only seemed to take, its buffers soaking up what it
        # could not keep up with, is not kept up with.
        if drain is None or drain > 0.1 * args.seconds + 0.2:
            lost["teplota"] = max(lost["teplota"], 1)
            refused = max(refused, 1)
        if not failed_before_queue and refused == 0:
            best_before_queue = multiple
        elif refused > 0:
            failed_before_queue = True
        if reached < 0.9 * multiple * b.LINE_RATE:
            print("# the writer fell short of the rate: the ladder stops here")
            break
        for name in best:
            if name not in failed and lost[name] == 0:
                best[name] = multiple
            elif lost[name] > 0:
                failed.add(name)
        if len(failed) == len(best):
            break
    for name, multiple in best.items():
        note = "" if name in failed else " (no loss up to the last step)"
        print(f"{name:<8} highest lossless {multiple}x = {multiple * b.LINE_RATE} readings/s{note}")
    print(f"teplota  nothing lost before its 128-byte queue up to {best_before_queue}x"
          f"{'' if failed_before_queue else ' (the last step)'}")
    print(f"ratio teplota / tio: {b.ratio(best['teplota'], best['tio'])}; "
          f"teplota / cat: {b.ratio(best['teplota'], best['cat'])}")
    print(f"targets: nothing lost before the queue up to 100x: {'met' if best_before_queue >= 100 else 'MISSED'}; "
          f"nothing lost at all up to 50x: {'met' if best['teplota'] >= 50 else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
