#!/usr/bin/env bash
# Runs the comparison benches one after another, teplota beside tio and cat
# in each: processor time, wake-ups and system calls idle and at the line
# rate (three runs, also over a device server, beside pyserial and socat),
# latency at the line rate and at 2 readings a second, headroom, loss under
# a stalled terminal, keys and screen on a slow disk (as root), and what a
# reading costs at 2 a second and at the
# line rate with MQTT and without, beside mosquitto_pub -l (mqtt_cpu.py,
# whose full run, without --rates-only, also checks the targets). Prints
# the date, core count and load first; the figures go to standard output
# and to bench/last-run.txt. For two cores, run it under `taskset -c 0,1`.
# The hour-long soak is separate: make soak.
set -euo pipefail
cd "$(dirname "$0")"

{
  echo "# $(date); $(nproc --all) cores, $(nproc) of them for these benches; $(uname -srm); $(uptime)"
  python3 cpu.py --runs 3
  echo
  python3 network_cpu.py
  echo
  python3 mqtt_cpu.py --rates-only
  echo
  python3 latency.py
  echo
  python3 latency.py --readings 120 --rate 2
  echo
  python3 headroom.py
  echo
  python3 stall.py
  # The slow disk needs root and /dev/fuse for its filesystem.
  if [ "$(id -u)" = 0 ] && [ -e /dev/fuse ]; then
    echo
    python3 slow_sync.py
  fi
} 2>&1 | tee last-run.txt
