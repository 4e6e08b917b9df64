#!/usr/bin/env bash
# Runs the comparison benches one after another, teplota beside tio and cat
# in each: processor time idle and at the line rate (also over a device
# server, beside pyserial and socat), latency, headroom, and loss under a
# stalled terminal, and what publishing to an MQTT broker costs. Prints the
# date and core count first; the figures go to standard output and to
# bench/last-run.txt. The hour-long soak is separate: make soak.
set -euo pipefail
cd "$(dirname "$0")"

{
  echo "# $(date); $(nproc --all) cores, $(nproc) of them for these benches; $(uname -srm)"
  python3 cpu.py
  echo
  python3 network_cpu.py
  echo
  python3 mqtt_cpu.py
  echo
  python3 latency.py
  echo
  python3 headroom.py
  echo
  python3 stall.py
} 2>&1 | tee last-run.txt
