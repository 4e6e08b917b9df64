#!/usr/bin/env python3
"""Processor time at the full line rate (384 readings a second of "dddd" CR)
over a device server, side by side in one run. Each reader has a pty of its
own behind a ser2net of its own on 127.0.0.1, and the same stream goes into
every pty:

  teplota   in a tmux server of its own, TEPLOTA_COM1 = rfc2217://127.0.0.1:A
  pyserial  python3-serial's rfc2217:// client at 19200 bit/s, read into a file
            (read(in_waiting or 1), as its examples read); with
            ?ign_set_control, since it otherwise gives up waiting for the
            answer to SET-CONTROL, which ser2net does not send on a pty
  socat     socat -u TCP:127.0.0.1:C into a file; C is a raw port (Telnet
            would put its negotiation into the file)

The rfc2217 servers open their ptys at 9600 bit/s; the readers' settings
make them 19200, which is how the script knows a reader is ready. Figures are
percent of one core; the ratio compares teplota alone with the pyserial
reader (neither draws on a terminal of its own), and teplota + its tmux too.
Afterwards every log is checked for the readings sent.

usage: bench/network_cpu.py [--stream SECONDS]   (default 30)
"""

import argparse
import os
import socket
import subprocess
import sys
import termios
import time

import benchlib as b

# python3-serial installs for Debian's own interpreter, whatever python3
# comes first on the PATH.
SYSTEM_PYTHON = "/usr/bin/python3"
PYSERIAL_READER = r"""
import sys, serial
port = serial.serial_for_url(sys.argv[1], baudrate=19200, timeout=1)
with open(sys.argv[2], "wb") as out:
    while True:
        data = port.read(port.in_waiting or 1)
        if data:
            out.write(data)
            out.flush()
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def set_speed(fd, speed):
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = speed
    termios.tcsetattr(fd, termios.TCSANOW, attributes)


def at_19200(device):
    return termios.tcgetattr(device.slave)[4] == termios.B19200


class Ser2net:
    """ser2net serving one pty on a free port of 127.0.0.1, its own config."""

    def __init__(self, work, name, device, rfc2217, settings):
        self.port = free_port()
        config = os.path.join(work, f"{name}.yaml")
        accepter = "telnet(rfc2217),tcp" if rfc2217 else "tcp"
        with open(config, "w") as out:
            out.write(f"connection: &{name}\n  accepter: {accepter},127.0.0.1,{self.port}\n"
                      f"  connector: serialdev,{device.path},{settings},local\n")
        self.log = open(os.path.join(work, f"{name}.log"), "wb")
        self.process = subprocess.Popen(["ser2net", "-n", "-u", "-c", config], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            # Looked up in the kernel's table: a connection would open the device.
            if self.listening():
                return
            time.sleep(0.02)
        raise RuntimeError(f"ser2net does not listen on {self.port}")

    def listening(self):
        wanted = f":{self.port:04X}"
        with open("/proc/net/tcp") as table:
            return any(fields[3] == "0A" and fields[1].endswith(wanted)
                       for fields in (line.split() for line in list(table)[1:]))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


def wait_for(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not happen")
        time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stream", type=float, default=30.0)
    args = parser.parse_args()
    b.need_build()
    b.need_packages([("tmux", "tmux"), ("ser2net", "ser2net"), ("socat", "socat")])
    if subprocess.run([SYSTEM_PYTHON, "-c", "import serial.rfc2217"], capture_output=True).returncode != 0:
        sys.exit(f"pyserial is missing for {SYSTEM_PYTHON}: sudo apt-get install -y python3-serial")

    work = b.scratch("network-cpu")
    ours_dir = os.path.join(work, "teplota")
    os.makedirs(ours_dir)
    devices = {name: b.DevicePty() for name in ("teplota", "pyserial", "socat")}
    for device in devices.values():
        set_speed(device.slave, termios.B9600)
    servers = {
        "teplota": Ser2net(work, "teplota", devices["teplota"], True, "9600n81"),
        "pyserial": Ser2net(work, "pyserial", devices["pyserial"], True, "9600n81"),
        "socat": Ser2net(work, "socat", devices["socat"], False, "19200n81"),
    }
    pyserial_log = os.path.join(work, "pyserial.log")
    socat_log = os.path.join(work, "socat.log")
    ours = reader = socat = None
    try:
        ours = b.TmuxServer(b.TEPLOTA, ours_dir,
                            env={"TEPLOTA_COM1": f"rfc2217://127.0.0.1:{servers['teplota'].port}"})
        reader = subprocess.Popen([SYSTEM_PYTHON, "-c", PYSERIAL_READER,
                                   f"rfc2217://127.0.0.1:{servers['pyserial'].port}?ign_set_control", pyserial_log])
        with open(socat_log, "wb") as out:
            socat = subprocess.Popen(["socat", "-u", f"TCP:127.0.0.1:{servers['socat'].port}", "STDOUT"],
                                     stdout=out)
        for name, device in devices.items():
            wait_for(lambda: at_19200(device), f"{name}'s line at 19200 bit/s")
        time.sleep(2.0)  # start-up over: the first frames, pyserial's negotiation

        meter = b.CpuMeter({
            "teplota": ours.pane_pid, "tmux (teplota)": ours.server_pid,
            "pyserial": reader.pid, "socat": socat.pid,
            "ser2net (teplota)": servers["teplota"].process.pid,
            "ser2net (pyserial)": servers["pyserial"].process.pid,
            "ser2net (socat)": servers["socat"].process.pid,
        }, threads_of=ours.pane_pid)
        stream = b.Streamer(list(devices.values()), b.LINE_RATE, seconds=args.stream)
        meter.start()
        stream.start()
        stream.join()
        busy, busy_threads, wall = meter.stop()
        time.sleep(1.0)  # the last readings through the servers

        ours.send_keys("M-x")
        ours.wait_exit()
    finally:
        for process in (reader, socat):
            if process is not None:
                process.terminate()
                process.wait()
        if ours is not None:
            ours.kill()
        for server in servers.values():
            server.stop()

    sent = stream.sent
    lost_ours, wrong_ours = b.count_lost(sent, b.logged_readings(os.path.join(ours_dir, "teplota.txt")))
    pyserial_got = b.captured_readings(pyserial_log)
    socat_got = b.captured_readings(socat_log)

    print(f"# CPU over a device server at the line rate, percent of one core ({b.machine_line()})")
    print(f"# {wall:.1f} s, {sent} readings at {sent / (stream.ended_at - stream.started_at):.1f}/s")
    for name in meter.pids:
        print(f"{name:<20}{b.percent(busy[name]):>12}")
    for name in sorted(busy_threads):
        print(f"{'  ' + name:<20}{b.percent(busy_threads[name]):>12}")
    ours_total = busy["teplota"] + busy["tmux (teplota)"]
    print(f"{'teplota+tmux':<20}{b.percent(ours_total):>12}")
    print(f"ratio teplota / pyserial: {b.ratio(busy['teplota'], busy['pyserial'])}; "
          f"teplota+tmux / pyserial: {b.ratio(ours_total, busy['pyserial'])}; "
          f"teplota / socat: {b.ratio(busy['teplota'], busy['socat'])}")
    print(f"target: teplota <= pyserial: {'met' if busy['teplota'] <= busy['pyserial'] else 'MISSED'}")
    print(b.logged_line(sent, lost_ours, wrong_ours, [("pyserial", pyserial_got), ("socat", socat_got)],
                        devices.values()))
    for device in devices.values():
        device.close()
    return 0 if lost_ours == 0 and not wrong_ours else 1


if __name__ == "__main__":
    sys.exit(main())
