#!/usr/bin/env python3
"""The figures of a service soak (bench/service_soak.sh) from its folder:

  restarts  every run that failed (killed, or a fatal stop) and the next
            start of its unit: the delay, against the unit's RestartSec;
            and whether any start failed because the device was in use;
  readings  every reading a device sent while a run of its unit was up
            (from a second after the run's start to a second and a half
            before its end, outside the windows where a fault keeps the
            reading from it: the device server down, the disk full) is in
            the unit's logs (the kept logs of every run and the last), and
            every reading logged is at the broker;
  memory    each unit's resident set and the files it keeps (the MQTT
            queue) after the first five minutes, against the first five.

It also reads every run's own log (each kept log is one run's): on a pty
no reading may be missing inside it, stopped or not.

usage: service_soak_figures.py [--short] FOLDER
Exit status 1 when a reading is missing from the logs or the broker, one
is logged twice, a start failed for a device in use, or a restart took
longer than the delay and a second. --short judges only what needs no
timing: the starts, and the runs' own logs.
"""

import glob
import json
import os
import re
import sys

START_GRACE = 1.0   # a run opens its device within this after its start
END_GRACE = 1.5     # a killed run loses what it had not yet written (at most a second)
SERVER_BACK = 8.0   # a network line connects again within this after its server is back
BROKER_BACK = 10.0  # the publisher connects again within this after the broker is back
WARM_UP = 300.0
READING = re.compile(rb"Namerena teplota je :(...)\.(.) st\.Celsia\r\n")


def read_setup(folder):
    setup = {}
    for line in open(os.path.join(folder, "setup")):
        key, _, value = line.rstrip("\n").partition("=")
        setup[key] = value
    return setup


def runs_of(folder, unit):
    """[(invocation, start, end, result, code, status)] in start order."""
    starts, ends = {}, {}
    path = os.path.join(folder, "runs." + unit)
    if not os.path.exists(path):
        return []
    for line in open(path):
        fields = line.split() + [""] * 6
        kind, invocation, at = fields[0], fields[1], float(fields[2])
        if kind == "start":
            starts[invocation] = at
        else:
            ends[invocation] = (at, fields[3], fields[4], fields[5])
    runs = []
    for invocation, start in starts.items():
        end = ends.get(invocation, (None, "", "", ""))
        runs.append((invocation, start) + end)
    # A start that failed before ExecStartPost has an end alone.
    for invocation, end in ends.items():
        if invocation not in starts:
            runs.append((invocation, None) + end)
    return sorted(runs, key=lambda r: r[1] if r[1] is not None else r[2])


def sent_of(folder, name):
    """{number: time} of every reading the device's pty took."""
    sent = {}
    for line in open(os.path.join(folder, f"device-{name}.sent")):
        number, at = line.split()
        sent[int(number)] = float(at)
    return sent


def logged_of(folder, instance):
    """The readings in every log of the instance, as their four digits."""
    texts = []
    for path in glob.glob(os.path.join(folder, "logs", instance, "teplota*.txt")):
        with open(path, "rb") as log:
            texts += [a + b for a, b in READING.findall(log.read())]
    return texts


def gaps_of(folder, instance, by_text):
    """Per run's log (each kept log is one run's; teplota.txt the last
    run's): the places where a reading follows one that is not the one
    sent just before it, as (file, after, next)."""
    gaps = []
    for path in sorted(glob.glob(os.path.join(folder, "logs", instance, "teplota*.txt"))):
        with open(path, "rb") as log:
            numbers = [by_text.get(a + b) for a, b in READING.findall(log.read())]
        for before, after in zip(numbers, numbers[1:]):
            if before is not None and after is not None and after != before + 1:
                gaps.append((os.path.basename(path), before, after))
    return gaps


def faults_of(folder):
    faults = []
    for line in open(os.path.join(folder, "faults")):
        at, kind, *rest = line.split()
        faults.append((float(at), kind, rest[0] if rest else ""))
    return faults


def windows(faults, down, up, before, after):
    """The spans from each `down` fault to the next `up`, widened."""
    spans, opened = [], None
    for at, kind, _ in faults:
        if kind == down:
            opened = at
        elif kind == up and opened is not None:
            spans.append((opened - before, at + after))
            opened = None
    if opened is not None:
        spans.append((opened - before, float("inf")))
    return spans


def received_of(folder):
    """{topic: [text of each reading message]}."""
    got = {}
    path = os.path.join(folder, "received")
    if not os.path.exists(path):
        return got
    for line in open(path, encoding="utf-8", errors="replace"):
        topic, _, payload = line.rstrip("\n").partition(" ")
        if not topic.endswith("/reading"):
            continue
        try:
            text = json.loads(payload)["text"]
        except (ValueError, KeyError, TypeError):
            continue
        got.setdefault(topic[: -len("/reading")], []).append(text.replace(" ", "").replace(".", "").encode())
    return got


def main():
    args = [a for a in sys.argv[1:] if a != "--short"]
    short = "--short" in sys.argv[1:]
    folder = args[0]
    setup = read_setup(folder)
    restart = float(re.sub(r"[^0-9.]", "", setup.get("restart_sec", "5s")) or 5)
    instances = dict(item.split("=") for item in open(os.path.join(folder, "instances")).read().split())
    faults = faults_of(folder)
    received = received_of(folder)
    units = {"a": setup["unit_a"], "b": setup["unit_b"], "c": setup["unit_c"]}
    exclusions = {
        "a": windows(faults, "disk-full", "disk-free", END_GRACE, 0.0),
        "b": windows(faults, "server-down", "server-up", END_GRACE, SERVER_BACK),
        "c": [],
    }
    journal_path = os.path.join(folder, "journal")
    journal = open(journal_path, encoding="utf-8", errors="replace").read().splitlines() if os.path.exists(journal_path) else []
    # What each instance's messages name its line by.
    device_names = {"a": "/dev/" + instances["a"], "b": "rfc2217://", "c": "/dev/" + instances["c"]}
    ok = True
    lines = []
    soak_start = min((at for at, _, _ in faults), default=0.0)
    soak_end = max((at for at, _, _ in faults), default=0.0)
    lines.append(f"# service soak: {(soak_end - soak_start) / 60:.1f} min, {len(faults)} faults "
                 f"({', '.join(f'{k} {sum(1 for f in faults if f[1] == k)}' for k in sorted({f[1] for f in faults}))}); "
                 f"{setup.get('machine', '')}")
    for name, unit in units.items():
        runs = runs_of(folder, unit)
        sent = sent_of(folder, name)
        by_text = {}
        for number in sent:
            by_text.setdefault(b"%04d" % (number % 10000), number)
        logged_texts = logged_of(folder, instances[name])
        logged = {}
        unknown = 0
        for text in logged_texts:
            if text in by_text:
                logged[by_text[text]] = logged.get(by_text[text], 0) + 1
            else:
                unknown += 1
        twice = sum(1 for count in logged.values() if count > 1)
        # Within a run nothing is lost on a pty, stopped or not; a network
        # line loses what its server never took while it was down.
        gaps = gaps_of(folder, instances[name], by_text)
        due = set()
        for _, start, end, *_ in runs:
            if start is None:
                continue
            stop = end if end is not None else float("inf")
            for number, at in sent.items():
                if start + START_GRACE <= at <= stop - END_GRACE and not any(a <= at <= b for a, b in exclusions[name]):
                    due.add(number)
        missing = sorted(due - set(logged))
        topic = "teplota/" + instances[name]
        at_broker = set(received.get(topic, []))
        not_at_broker = [n for n in logged if b"%04d" % (n % 10000) not in at_broker]
        # With the disk full the queue cannot keep a reading, and says so;
        # it notices the room again at its next write. What waited in it for
        # a broker that was away makes room for the logs (the oldest first,
        # as the journal says), so a fill while the broker was away, or not
        # yet connected again, drops what came since the broker went.
        disk_full = windows(faults, "disk-full", "disk-free", 0.0, 1.0) if name == "a" else []
        if name == "a":
            for full_at, kind, _ in faults:
                if kind != "disk-full":
                    continue
                for down, up in windows(faults, "broker-down", "broker-up", 0.0, BROKER_BACK):
                    if down <= full_at <= up:
                        disk_full.append((down - END_GRACE, full_at))
        lost_at_broker = [n for n in not_at_broker if not any(a <= sent[n] <= b for a, b in disk_full)]

        failed = [r for r in runs if r[3] not in ("", "success")]
        delays = []
        for i, run in enumerate(runs):
            if run[3] in ("", "success") or run[2] is None:
                continue
            later = [r for r in runs[i + 1:] if r[1] is not None]
            if later:
                delays.append(later[0][1] - run[2])
        no_line_starts = sum(1 for r in runs if r[3] == "exit-code" and r[5] == "1")
        busy_starts = sum(1 for line in journal if "in use by another program" in line and device_names[name] in line)
        results = {}
        for r in runs:
            key = f"{r[3]} {r[5]}".strip() or "running"
            results[key] = results.get(key, 0) + 1
        late = [d for d in delays if d > restart + 1.0]

        lines.append(f"{name} {unit}: {len(runs)} runs ({', '.join(f'{k}: {v}' for k, v in sorted(results.items()))})")
        if delays and not short:
            lines.append(f"  restarts after a failure: {len(delays)}, delay min {min(delays):.2f} s, "
                         f"max {max(delays):.2f} s (RestartSec {restart:g} s); later than that + 1 s: {len(late)}")
        lines.append(f"  starts that ended with exit 1 (no line on port 1): {no_line_starts}, "
                     f"of them for a device in use by another program: {busy_starts}")
        lines.append(f"  readings: sent {len(sent)}, due while a run was up {len(due)}, logged {len(logged)} "
                     f"(twice {twice}, not sent {unknown}); due but not logged {len(missing)}"
                     + (f" (first {missing[:10]})" if missing else ""))
        lines.append(f"  readings missing inside a run's log: {len(gaps)} gaps"
                     + (f" (first {gaps[:3]})" if gaps else "")
                     + (f"; server down {sum(1 for f in faults if f[1] == 'server-down')} times" if name == "b" else ""))
        lines.append(f"  at the broker: {len(at_broker)} distinct readings on {topic}; logged but not there "
                     f"{len(not_at_broker)}, of them not dropped for a full disk {len(lost_at_broker)}"
                     + (f" (first {sorted(lost_at_broker)[:10]})" if lost_at_broker else ""))
        ok = ok and busy_starts == 0 and not twice and not unknown and (name == "b" or not gaps)
        if not short:
            ok = ok and not missing and not late and not lost_at_broker

        samples = []
        path = os.path.join(folder, "samples")
        if os.path.exists(path):
            for line in open(path):
                fields = line.split()
                if len(fields) >= 8 and fields[1] == unit and fields[2] != "0":
                    samples.append((float(fields[0]) - soak_start, int(fields[3]), int(fields[4]), int(fields[7])))
        early = [s for s in samples if s[0] < WARM_UP]
        later = [s for s in samples if s[0] >= WARM_UP]
        if samples and not short:
            def span(points, index):
                values = [p[index] for p in points]
                return f"{min(values)}-{max(values)}" if values else "-"
            lines.append(f"  RSS KiB first 5 min {span(early, 1)}, after {span(later, 1)}; "
                         f"queue bytes first 5 min {span(early, 2)}, after {span(later, 2)}; "
                         f"kept log pairs at the end {samples[-1][3]}")
    lines.append(f"targets: every due reading logged once and at the broker, none missing inside a run on a pty, "
                 f"no start refused, restarts within the delay: "
                 f"{'met' if ok else 'MISSED'}")
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(folder, "figures"), "w") as out:
        print(text, file=out)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
