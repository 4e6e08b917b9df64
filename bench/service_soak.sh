#!/usr/bin/env bash
# Weeks of a service in an hour: the package's unit under a real systemd, in
# a volatile container of this machine (tests/packaging/container.sh), with
# faults every few seconds. Three instances run at once, each publishing to
# an MQTT broker:
#   A  teplota@pts-N on a pty device: killed with SIGKILL, stopped and
#      continued (SIGSTOP, SIGCONT), its folder's disk filled and freed;
#   B  teplota-net@devicebox on a serial device server (ser2net, RFC 2217)
#      serving another pty: killed, and the server stopped and started;
#   C  teplota@pts-M on a third pty, left alone but for the broker, so that
#      one process lives the whole soak and its memory shows.
# The broker (mosquitto) is stopped and started for all three. Every device
# records when it sent each reading; every run's start and end is recorded
# by the unit; the faults, the processes' memory and their files' sizes are
# recorded as they happen. bench/service_soak_figures.py makes the figures.
#
# usage: bench/service_soak.sh [--minutes M] [--out DIR] [--package-dir DIR] [--short]
#   needs root, systemd-nspawn, ser2net, mosquitto, and the package built
#   (in --package-dir, else build/soak-package, where it is built if none).
#   --out: a folder that is not there yet or is empty.
#   --short: the kinds of fault in turn rather than at random, and only the
#   checks that need no timing (as a test): no start refused, no reading
#   missing inside a run's own log on a pty, none logged twice.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
minutes=60
out=""
short=""
package_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --package-dir) package_dir=$2; shift 2 ;;
    --short) short=1; shift ;;
    *) echo "usage: $0 [--minutes M] [--out DIR] [--package-dir DIR] [--short]" >&2; exit 2 ;;
  esac
done
build=${BUILD:-$root/build}
[ -n "$out" ] || out=$build/soak-service-$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
[ -z "$(ls -A "$out")" ] || { echo "$out is not empty" >&2; exit 2; }

. "$root/tests/packaging/lib.sh"
. "$root/tests/packaging/container.sh"
# The container lives as long as the soak and its ending.
container_lifetime=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 600 }')

for program in ser2net:ser2net mosquitto:mosquitto mosquitto_sub:mosquitto-clients; do
  command -v "${program%:*}" >/dev/null || fail "${program%:*} is missing (package ${program#*:})"
done

[ -n "$package_dir" ] || package_dir=$build/soak-package
if ! ls "$package_dir"/*.deb >/dev/null 2>&1; then
  "$root/tests/packaging/build_package.sh" "$build" "$package_dir"
fi
package=$(echo "$package_dir"/*.deb)
dpkg-deb -x "$package" "$scratch/root" || fail "dpkg-deb -x $package"

sampler=""
finish() {
  [ -z "$sampler" ] || kill "$sampler" 2>/dev/null || true
  container_stop
  release_ports
  rm -rf -- "$scratch"
}
trap finish EXIT

container_boot "$scratch/root"
now() { date +%s.%N | cut -c1-14; }
wait_for() {  # what, command...
  local what=$1 tries=600
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "timed out waiting for $what"
    sleep 0.05
  done
}

inside mkdir -p /run/soak/broker
inside sh -c 'cat >/run/soak/device.py' <"$here/soak_device.py"
for name in a b c; do
  inside systemd-run --quiet --unit="soak-device-$name" python3 /run/soak/device.py \
    "/run/soak/device-$name.path" "/run/soak/device-$name.sent" 0.5 || fail "cannot start device $name"
done
for name in a b c; do
  wait_for "device $name" inside test -s "/run/soak/device-$name.path"
done
device_a=$(inside cat /run/soak/device-a.path)
device_b=$(inside cat /run/soak/device-b.path)
device_c=$(inside cat /run/soak/device-c.path)

hold_port server_port
hold_port broker_port
# The device server and the broker as units of their own, stopped and
# started by the faults.
inside sh -c "printf 'connection: &thermometer\n  accepter: telnet(rfc2217),tcp,127.0.0.1,$server_port\n  connector: serialdev,$device_b,9600n81,local\n' >/run/soak/ser2net.yaml"
inside sh -c "cat >/run/systemd/system/soak-ser2net.service" <<EOF
[Service]
ExecStart=/usr/sbin/ser2net -n -u -c /run/soak/ser2net.yaml
EOF
inside sh -c "cat >/run/soak/broker/mosquitto.conf" <<EOF
listener $broker_port 127.0.0.1
allow_anonymous true
persistence true
persistence_location /run/soak/broker/
autosave_interval 1
log_dest file /run/soak/broker/mosquitto.log
user root
EOF
inside sh -c "cat >/run/systemd/system/soak-broker.service" <<EOF
[Service]
ExecStart=/usr/sbin/mosquitto -c /run/soak/broker/mosquitto.conf
EOF
# The watcher keeps a session of its own at the broker (QoS 1, no clean
# session), so messages that come while it is away wait for it.
inside sh -c "cat >/run/systemd/system/soak-watcher.service" <<EOF
[Service]
ExecStart=/usr/bin/mosquitto_sub -h 127.0.0.1 -p $broker_port -q 1 -c -i soak-watcher -v -t 'teplota/#'
StandardOutput=append:/run/soak/received
Restart=always
RestartSec=1
EOF

# The package's unit without the lines that bind it to a device (a
# container has no udev), and the same for the network instance; a drop-in
# of each with the broker, and one that records every run's start and end.
unit=/usr/lib/systemd/system/teplota@.service
for template in teplota teplota-net; do
  inside sh -c "sed -e '/^BindsTo=dev-/d' -e '/^After=dev-/d' $unit >/run/systemd/system/$template@.service"
  inside mkdir -p "/run/systemd/system/$template@.service.d"
  inside sh -c "printf '[Service]\nEnvironment=TEPLOTA_MQTT=mqtt://127.0.0.1:$broker_port/teplota/%%I\n' >/run/systemd/system/$template@.service.d/mqtt.conf"
  inside sh -c "printf '[Service]\nExecStartPost=+/bin/sh /run/soak/record start %%n\nExecStopPost=+/bin/sh /run/soak/record end %%n\n' >/run/systemd/system/$template@.service.d/record.conf"
done
inside mkdir -p /run/systemd/system/teplota-net@devicebox.service.d
inside sh -c "printf '[Service]\nEnvironment=TEPLOTA_COM1=rfc2217://127.0.0.1:$server_port\n' >/run/systemd/system/teplota-net@devicebox.service.d/server.conf"
inside sh -c 'cat >/run/soak/record' <<'EOF'
echo "$1 $INVOCATION_ID $(date +%s.%N | cut -c1-14) ${SERVICE_RESULT:-} ${EXIT_CODE:-} ${EXIT_STATUS:-}" >>"/run/soak/runs.$2"
EOF
inside systemctl daemon-reload

instance_a=${device_a#/dev/}
instance_c=${device_c#/dev/}
unit_a=teplota@$(systemd-escape "$instance_a").service
unit_b=teplota-net@devicebox.service
unit_c=teplota@$(systemd-escape "$instance_c").service
folder_a=/var/lib/private/teplota/$instance_a
# A's folder is a small disk of its own, which the faults fill.
inside mkdir -p "$folder_a"
inside mount -t tmpfs -o size=16m,mode=0700 soak-disk "$folder_a"

inside systemctl start soak-broker soak-ser2net
listens() { ss -Hltn "src 127.0.0.1 and sport = :$1" | grep -q .; }
wait_for "the broker" listens "$broker_port"
wait_for "ser2net" listens "$server_port"
inside systemctl start soak-watcher
for u in "$unit_a" "$unit_b" "$unit_c"; do
  inside systemctl start "$u" || fail "cannot start $u: $(inside systemctl status --no-pager "$u" 2>&1)"
done
{
  echo "unit_a=$unit_a"
  echo "unit_b=$unit_b"
  echo "unit_c=$unit_c"
  echo "restart_sec=$(inside systemctl show -P RestartUSec "$unit_a")"
  echo "minutes=$minutes"
  echo "machine=$(date); nproc $(nproc)"
} >"$out/setup"

# Every 10 s: each instance's main process, its resident set, and the sizes
# of the files it keeps (the queue, the two logs), one line each.
sample() {
  local u pid rss folder
  for u in "$unit_a" "$unit_b" "$unit_c"; do
    pid=$(inside systemctl show -P MainPID "$u" 2>/dev/null || echo 0)
    rss=0
    # (sed: the container's fresh /etc has no alternatives, so no awk.)
    [ "$pid" = 0 ] || rss=$(inside sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$pid/status" 2>/dev/null || echo 0)
    folder=/var/lib/private/teplota/$(case $u in "$unit_a") echo "$instance_a" ;; "$unit_b") echo devicebox ;; *) echo "$instance_c" ;; esac)
    echo "$(now) $u $pid ${rss:-0} $(inside sh -c "cd $folder 2>/dev/null && for f in teplota-mqtt.queue teplota.txt prumtep.txt; do stat -c %s \$f 2>/dev/null || echo 0; done; ls -1 | grep -c '^teplota-2' || true" | xargs)"
  done
}
(
  while :; do
    sample >>"$out/samples" 2>/dev/null || true
    sleep 10
  done
) &
sampler=$!

fault() { echo "$(now) $*" >>"$out/faults"; }
pause() { sleep "$(awk -v a="$1" -v b="$2" -v r="$RANDOM" 'BEGIN { printf "%.2f", a + (b - a) * r / 32767 }')"; }
end_at=$(($(date +%s) + $(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')))
round=0
while [ "$(date +%s)" -lt "$end_at" ]; do
  round=$((round + 1))
  # In turn, a stop first, while A runs.
  if [ -n "$short" ]; then kind=$(((round + 1) % 6)); else kind=$((RANDOM % 6)); fi
  case $kind in
    0)
      fault kill "$unit_a"
      inside systemctl kill --signal=KILL "$unit_a" || true ;;
    1)
      fault kill "$unit_b"
      inside systemctl kill --signal=KILL "$unit_b" || true ;;
    2)
      pid=$(inside systemctl show -P MainPID "$unit_a")
      if [ "$pid" != 0 ]; then
        fault stop "$unit_a"
        inside kill -STOP "$pid" || true
        pause 2 6
        inside kill -CONT "$pid" || true
        fault cont "$unit_a"
      fi ;;
    3)
      fault server-down
      inside systemctl stop soak-ser2net || true
      pause 2 8
      inside systemctl start soak-ser2net || true
      fault server-up ;;
    4)
      fault broker-down
      inside systemctl stop soak-broker || true
      pause 2 10
      inside systemctl start soak-broker || true
      fault broker-up ;;
    5)
      fault disk-full "$unit_a"
      inside sh -c "dd if=/dev/zero of=$folder_a/soak-filler bs=64k 2>/dev/null" || true
      pause 3 8
      inside rm -f "$folder_a/soak-filler"
      fault disk-free "$unit_a" ;;
  esac
  if [ -n "$short" ]; then pause 1 2; else pause 3 6; fi
done
fault soak-over
# Time for the last restarts, then a clean stop of each.
sleep 12
for u in "$unit_a" "$unit_b" "$unit_c"; do inside systemctl stop "$u" || true; done
sleep 3
kill "$sampler" 2>/dev/null || true
sampler=""

# Everything the figures need, out of the container.
for name in a b c; do inside cat "/run/soak/device-$name.sent" >"$out/device-$name.sent"; done
for u in "$unit_a" "$unit_b" "$unit_c"; do inside cat "/run/soak/runs.$u" >"$out/runs.$u" || true; done
inside cat /run/soak/received >"$out/received" || true
inside tar -C /var/lib/private/teplota -cf - . >"$out/logs.tar"
mkdir -p "$out/logs" && tar -C "$out/logs" -xf "$out/logs.tar"
inside journalctl --no-pager -o short-unix -u 'teplota*' >"$out/journal" || true
echo "a=$instance_a b=devicebox c=$instance_c" >"$out/instances"

python3 "$here/service_soak_figures.py" ${short:+--short} "$out"
