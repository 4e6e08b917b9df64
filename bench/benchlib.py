"""Shared pieces of the bench scripts: where the build is, the Debian
packages a script needs, pty devices that a writer streams readings into,
programs run in tmux servers of their own or on a pty the script reads,
and the processor time and memory of a process read from /proc.

Standard library only, so the scripts run on a fresh Debian with python3.
"""

import atexit
import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD", os.path.join(ROOT, "build"))
TEPLOTA = os.environ.get("TEPLOTA_BIN", os.path.join(BUILD, "host", "teplota"))

# 19200 bit/s, 8N1: ten bits a character, five characters a reading.
LINE_RATE = 384

READING_LINE = re.compile(rb"Namerena teplota je :(.....) st\.Celsia\r\n")


def need_packages(packages):
    """Installs the missing (command, package) pairs as root, or says how."""
    missing = [package for command, package in packages if shutil.which(command) is None]
    if not missing:
        return
    if os.geteuid() == 0 and shutil.which("apt-get"):
        print("installing: " + " ".join(missing), file=sys.stderr)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, check=True, env=env,
                       stdout=subprocess.DEVNULL)
        return
    sys.exit("missing packages; install them with:  sudo apt-get install -y " + " ".join(missing))


def need_build():
    if not os.access(TEPLOTA, os.X_OK):
        sys.exit(f"{TEPLOTA} not found: run `make build` first")


def machine_line():
    """The date and core count that go beside every figure."""
    date = subprocess.run(["date"], capture_output=True, text=True).stdout.strip()
    return f"{date}; nproc {os.cpu_count()}"


def reading(number):
    """The four characters of reading `number`: 0000 to 9999, then again."""
    return b"%04d" % (number % 10000)


def shaped(four):
    """What the logger makes of four characters: 0235 becomes 023.5."""
    return four[:3] + b"." + four[3:4]


def logged_readings(path):
    """The shaped readings in a teplota.txt, in order."""
    with open(path, "rb") as log:
        return READING_LINE.findall(log.read())


def captured_readings(path):
    """How many readings a raw capture of the device's stream (tio's log,
    cat's file) holds: one per CR."""
    with open(path, "rb") as log:
        return log.read().count(b"\r")


def logged_line(sent, lost_ours, wrong_ours, peers, devices):
    """The closing line of a comparison: how many of the readings sent each
    program logged (peers: (name, count) pairs), and what the ptys refused."""
    counts = ", ".join(f"{name} {got}/{sent}" for name, got in peers)
    return (f"logged: teplota {sent - lost_ours}/{sent}{' (out of order!)' if wrong_ours else ''}, "
            f"{counts}; refused by the ptys: {sum(d.refused for d in devices)} bytes")


def refused_readings(device):
    """The readings a device pty would not take, counting a part as one."""
    return (device.refused + 4) // 5


def count_lost(sent, logged):
    """How many of readings 0..sent-1 are missing from `logged`, and
    whether `logged` holds anything else (a reading out of order, one
    that was never sent, a mangled one)."""
    expected = [shaped(reading(i)) for i in range(sent)]
    at = 0
    for value in logged:
        while at < len(expected) and expected[at] != value:
            at += 1
        if at == len(expected):
            return sent - len(logged), True
        at += 1
    return sent - len(logged), False


class DevicePty:
    """A pty standing in for the measuring device: programs open the slave
    by its path, the writer writes the master. The script keeps the slave
    open as well, so that a program closing it does not hang the pty up."""

    def __init__(self, raw=True):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        if raw:
            tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.refused = 0  # bytes the pty would not take: lost on a real line

    def write(self, data):
        """Writes without waiting, as a line does; counts what is refused."""
        try:
            written = os.write(self.master, data)
        except BlockingIOError:
            written = 0
        self.refused += len(data) - written

    def drain_echo(self):
        try:
            while os.read(self.master, 65536):
                pass
        except (BlockingIOError, OSError):
            pass

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Streamer(threading.Thread):
    """Writes reading after reading, each "dddd" CR in one write, to every
    device at `rate` readings a second on an absolute schedule, so that a
    late turn is made up and the mean rate holds. Above about 20,000 a
    second a write carries the readings that are due together."""

    def __init__(self, devices, rate, count=None, seconds=None, payload=None):
        super().__init__(daemon=True)
        self.devices = devices
        self.rate = rate
        self.count = count if count is not None else int(rate * seconds)
        self.payload = payload or (lambda number: reading(number) + b"\r")
        self.sent = 0
        self.started_at = None
        self.ended_at = None
        self.stop_flag = threading.Event()

    def run(self):
        period = 1.0 / self.rate
        spin = self.rate > 2000  # sleeping is too coarse: look at the clock
        self.started_at = time.perf_counter()
        while self.sent < self.count and not self.stop_flag.is_set():
            now = time.perf_counter()
            due = min(self.count, int((now - self.started_at) / period) + 1)
            if due > self.sent:
                chunk = b"".join(self.payload(i) for i in range(self.sent, due))
                for device in self.devices:
                    device.write(chunk)
                self.sent = due
                continue
            wait = self.started_at + self.sent * period - now
            if not spin and wait > 0:
                time.sleep(wait)
        self.ended_at = time.perf_counter()

    def stop(self):
        self.stop_flag.set()
        self.join()


# --- processor time and memory ------------------------------------------

def cpu_seconds(pid):
    """Processor time of a process so far, all its threads, from
    /proc/PID/stat (utime + stime, in clock ticks)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_schedstats(pid):
    """(processor ns, runs) of each live thread of a process by its name
    (the main thread carries the program's name), from
    /proc/PID/task/*/schedstat: finer than clock ticks, which matters for an
    idle program. Runs count the times the thread was put on a processor:
    its wake-ups, with the rare preemption."""
    stats = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                fields = stat.read().split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        ns, runs = stats.get(name, (0, 0))
        stats[name] = (ns + int(fields[0]), runs + int(fields[2]))
    return stats


def process_schedstat(pid):
    """(processor ns, runs) of all a process's live threads."""
    stats = thread_schedstats(pid).values()
    return sum(ns for ns, _ in stats), sum(runs for _, runs in stats)


def preemptions(pid):
    """Times the threads of a process were taken off a processor while
    they could still run (nonvoluntary_ctxt_switches): the part of the
    wake-ups that a busy machine adds, not the program."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("nonvoluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def peak_rss_kib(pid, seconds, limit_kib):
    """The largest resident set of the process, looked at every 0.1 s for
    `seconds`, and whether it went past `limit_kib` (the look then ends)."""
    most = rss_kib(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.1)
        most = max(most, rss_kib(pid))
        if most > limit_kib:
            return most, True
    return most, False


class TaskCounter:
    """Processor ns and runs of every thread each named process has had
    over a window, by process and by thread name. Threads come and go (an
    io_uring worker ends after some idle seconds and takes its figures with
    it, so that two looks at the live threads miss what it did), so a
    thread of its own looks at every thread every 20 ms, and one that ends
    counts with what it was last seen at; one born in the window counts
    from nothing."""

    INTERVAL = 0.02

    def __init__(self, pids):
        self.pids = pids  # name -> pid
        self.first = {}  # (name, tid) -> (ns, runs) at the start; 0 for later threads
        self.last = {}   # (name, tid) -> (thread name, ns, runs) last seen
        self.live = set()
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _look(self):
        live = set()
        for name, pid in self.pids.items():
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except (FileNotFoundError, ProcessLookupError):
                continue
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                        thread = comm.read().strip()
                    with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                        fields = stat.read().split()
                except (FileNotFoundError, ProcessLookupError):
                    continue
                key = (name, tid)
                live.add(key)
                self.last[key] = (thread, int(fields[0]), int(fields[2]))
        self.live = live

    def _run(self):
        while not self.stop_flag.wait(self.INTERVAL):
            self._look()

    def start(self):
        self._look()
        self.first = {key: (ns, runs) for key, (_, ns, runs) in self.last.items()}
        self.thread.start()

    def stop(self):
        """{name: (ns, runs)}, {name: {thread name: (ns, runs)}} over the
        window, and how many threads ended within it."""
        self.stop_flag.set()
        self.thread.join()
        self._look()
        processes = {name: (0, 0) for name in self.pids}
        threads = {name: {} for name in self.pids}
        for key, (thread, ns, runs) in self.last.items():
            ns0, runs0 = self.first.get(key, (0, 0))
            name = key[0]
            total_ns, total_runs = processes[name]
            processes[name] = (total_ns + ns - ns0, total_runs + runs - runs0)
            thread_ns, thread_runs = threads[name].get(thread, (0, 0))
            threads[name][thread] = (thread_ns + ns - ns0, thread_runs + runs - runs0)
        ended = sum(1 for key in self.last if key not in self.live)
        return processes, threads, ended


class CpuMeter:
    """Processor time and wake-ups of a set of named processes over a
    window, and of the threads of one of them (TaskCounter's way, so that
    threads that end within the window count too)."""

    def __init__(self, pids, threads_of=None):
        self.pids = pids  # name -> pid
        self.threads_of = threads_of

    def start(self):
        self.wall = time.perf_counter()
        watched = dict(self.pids)
        if self.threads_of:
            watched[" threads"] = self.threads_of
        self.counter = TaskCounter(watched)
        self.counter.start()

    def stop(self):
        """Percent of one core for each process, for each thread, and the
        window's length in seconds; the wake-ups of each process and thread
        in the window are left in self.runs and self.thread_runs."""
        wall = time.perf_counter() - self.wall
        processes, threads_of, _ = self.counter.stop()
        share = {name: 100.0 * processes[name][0] / 1e9 / wall for name in self.pids}
        self.runs = {name: processes[name][1] for name in self.pids}
        thread_figures = threads_of.get(" threads", {})
        threads = {name: 100.0 * ns / 1e9 / wall for name, (ns, _) in thread_figures.items()}
        self.thread_runs = {name: runs for name, (_, runs) in thread_figures.items()}
        return share, threads, wall


# --- programs in tmux ------------------------------------------------------

class TmuxServer:
    """One program in a detached tmux session on a server of its own, so
    that the server's processor time is this program's terminal's alone."""

    counter = 0

    def __init__(self, command, cwd, columns=80, rows=25, env=None):
        TmuxServer.counter += 1
        self.socket = f"teplota-bench-{os.getpid()}-{TmuxServer.counter}"
        exports = "".join(f"export {k}='{v}'; " for k, v in (env or {}).items())
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "bench", "-x", str(columns),
                  "-y", str(rows), "-c", cwd, f"{exports}exec {command}")
        self.server_pid = int(self.tmux("display-message", "-p", "#{pid}"))
        self.pane_pid = int(self.tmux("display-message", "-p", "-t", "bench", "#{pane_pid}"))

    def tmux(self, *arguments):
        env = {k: v for k, v in os.environ.items() if k not in ("TMUX", "TMUX_PANE")}
        done = subprocess.run(["tmux", "-L", self.socket] + list(arguments), capture_output=True,
                              text=True, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(arguments)}: {done.stderr.strip()}")
        return done.stdout.strip()

    def capture(self):
        return self.tmux("capture-pane", "-p", "-t", "bench")

    def wait_for(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.capture():
                return True
            time.sleep(0.05)
        raise RuntimeError(f"{text!r} did not appear; the pane shows:\n{self.capture()}")

    def send_keys(self, *keys):
        self.tmux("send-keys", "-t", "bench", *keys)

    def alive(self):
        return os.path.exists(f"/proc/{self.pane_pid}") and \
            not open(f"/proc/{self.pane_pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"

    def wait_exit(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.alive():
            time.sleep(0.02)
        return not self.alive()

    def kill(self):
        try:
            self.tmux("kill-server")
        except RuntimeError:
            pass


# --- programs on a pty the script reads -------------------------------------

class PtyProgram:
    """A program whose controlling terminal is a pty the script holds: it
    reads what the program draws from the master and types keys into it."""

    def __init__(self, argv, cwd, env, columns=80, rows=25):
        pid, master = pty.fork()
        if pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
                os.chdir(cwd)
                os.execve(argv[0], argv, dict(os.environ, **env))
            finally:
                os._exit(127)
        self.pid = pid
        self.master = master
        os.set_blocking(master, False)
        self.status = None

    def read(self):
        """What the program drew since the last read; b"" when nothing."""
        try:
            return os.read(self.master, 65536)
        except (BlockingIOError, OSError):
            return b""

    def read_until(self, text, timeout=10.0):
        seen = b""
        deadline = time.monotonic() + timeout
        while text not in seen and time.monotonic() < deadline:
            seen += self.read()
            time.sleep(0.01)
        if text not in seen:
            raise RuntimeError(f"{text!r} did not appear")
        return seen

    def type(self, keys):
        os.write(self.master, keys)

    def wait(self, timeout=5.0):
        """The exit status (the code, or -signal); None if still running.
        Reads the terminal meanwhile, so that a last frame cannot block it."""
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            self.read()
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = os.waitstatus_to_exitcode(status)
            else:
                time.sleep(0.01)
        return self.status

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass
            self.wait()
        try:
            os.close(self.master)
        except OSError:
            pass


def scratch(name):
    """A folder of the run's own, removed when the script ends."""
    path = tempfile.mkdtemp(prefix=f"teplota-bench-{name}-")
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def percent(value):
    return f"{value:8.3f} %"


def ratio(ours, theirs):
    if theirs <= 0:
        return "  n/a (the peer's figure is 0)"
    return f"{ours / theirs:6.2f}x"
