#!/usr/bin/env python3
"""The MQTT queue beside the logs on a small disk: teplota logs into a
tmpfs of --size (2 MiB by default) with a broker that is never there (a
port of 127.0.0.1 that refuses), the readings coming back to back from
thermosim on a pty, until the disk is full and it stops with exit code
101; then the same without MQTT. Prints how many readings each run logged,
the queue's size at the end and what the run said about the queue.

The target: the queue leaves the disk to the logs, so with MQTT the logs
take as many readings as without, less the queue's header page (4 KiB,
about 55 readings). Needs root (it mounts the tmpfs).

usage: bench/mqtt_disk_room.py [--size SIZE]
"""

import argparse
import os
import socket
import subprocess
import sys

import benchlib as b

THERMOSIM = os.path.join(b.BUILD, "tools", "thermosim")
QUEUE = "teplota-mqtt.queue"


def run(size, mqtt_port):
    folder = b.scratch("disk-room")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", folder], check=True)
    try:
        sim = subprocess.Popen([THERMOSIM, "--pty", "--burst", "--seed", "1"], stdout=subprocess.PIPE, text=True)
        device = sim.stdout.readline().strip()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TEPLOTA_COM1": device}
        if mqtt_port:
            env["TEPLOTA_MQTT"] = f"mqtt://127.0.0.1:{mqtt_port}/bench/disk"
        errors = os.path.join(b.scratch("disk-room-err"), "stderr")
        with open(errors, "wb") as err:
            logger = subprocess.run([b.TEPLOTA], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err, start_new_session=True, timeout=900)
        sim.kill()
        sim.wait()
        with open(os.path.join(folder, "teplota.txt"), "rb") as log:
            readings = len(b.READING_LINE.findall(log.read()))
        queue = os.path.join(folder, QUEUE)
        queue_bytes = os.path.getsize(queue) if os.path.exists(queue) else None
        with open(errors, encoding="utf-8", errors="replace") as err:
            said = [line.rstrip("\n") for line in err if "MQTT" in line]
        return logger.returncode, readings, queue_bytes, said
    finally:
        subprocess.run(["umount", "-l", folder], check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="2m", help="the tmpfs's size= (default 2m)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: it mounts a tmpfs")
    b.need_build()
    # A port that refuses for as long as the bench runs: bound, never listening.
    refuser = socket.socket()
    refuser.bind(("127.0.0.1", 0))
    port = refuser.getsockname()[1]
    print(f"# {b.machine_line()}; a tmpfs of {args.size}, readings back to back at 19200 bit/s")
    figures = {}
    for name, mqtt_port in (("with MQTT", port), ("without", None)):
        code, readings, queue_bytes, said = run(args.size, mqtt_port)
        figures[name] = readings
        queue_text = f", the queue {queue_bytes} bytes at the end" if queue_bytes is not None else ""
        print(f"{name:10} exit code {code}, {readings} readings logged{queue_text}")
        for line in said:
            print(f"           {line}")
    lost = figures["without"] - figures["with MQTT"]
    print(f"the queue cost the logs {lost} readings (target: at most 60)")


if __name__ == "__main__":
    main()
