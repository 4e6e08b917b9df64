#!/usr/bin/env bash
# The package's unit under a real systemd, in a container of the test's own
# (container.sh) with the unpacked package laid over its /usr. The device is
# a pty that thermosim drives inside the container, with the owner and mode
# udev gives a serial device (root:dialout, 0660). A container has no udev,
# so no device unit ever appears: the unit runs from a copy without the two
# lines that bind it to its device, exactly as the README has it for a
# network port.
# usage: service_test.sh CASE PACKAGE_DIR
#   runs        start, readings in the journal and the logs, a clean stop,
#               restarts that keep every run's logs, the CSV across runs,
#               the hardening as systemd-analyze security rates it
#   network     a serial device server on 127.0.0.1 (ser2net) as the device;
#               Restart=on-failure after a killed run and after failed starts
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/container.sh"
case_name=$1 package_dir=$2

package=$(echo "$package_dir"/*.deb)
[ -f "$package" ] || fail "no package in $package_dir"
dpkg-deb -x "$package" "$scratch/root" || fail "dpkg-deb -x $package"
container_boot "$scratch/root"

# Waits up to 30 s for a condition, checked every 50 ms.
wait_for() {  # what, command...
  local what=$1 tries=600
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "timed out waiting for $what; the service's journal: $(inside journalctl -b --no-pager -n 40 -o short-monotonic -u 'teplota*' 2>&1)"
    sleep 0.05
  done
}

# The test's own files in the container.
inside mkdir /run/teplota-test

# A unit of the package, copied to where units are made by hand, without
# the lines that bind it to a device; nothing else may differ.
unbound_unit() {  # path of the copy
  local unit=/usr/lib/systemd/system/teplota@.service
  inside sh -c "sed -e '/^BindsTo=dev-/d' -e '/^After=dev-/d' $unit >$1"
  expect_equal "lines left out of the copy" "BindsTo=dev-%i.device
After=dev-%i.device" "$(inside sh -c "diff $unit $1 | sed -n 's/^< //p'")"
  expect_equal "lines added in the copy" "" "$(inside sh -c "diff $unit $1 | sed -n 's/^> //p'")"
}

# How each run ended, as systemd tells a service's ExecStopPost= (the
# result, and the exit code or signal), and what its logs held then: one
# line per run in /run/teplota-test/ends.UNIT. "+" runs it with full
# privileges, as the sandbox keeps /run read-only.
record_ends() {  # unit name (teplota@, ...)
  inside sh -c 'cat >/run/teplota-test/record-end' <<'EOF'
checksum() { if [ -f "$1" ]; then md5sum <"$1" | cut -c1-32; else echo none; fi; }
cd "$1" && echo "$SERVICE_RESULT $EXIT_CODE $EXIT_STATUS $(checksum teplota.txt) $(checksum prumtep.txt)" >>"$2"
EOF
  inside mkdir -p "/run/systemd/system/$1.service.d"
  inside sh -c "printf '[Service]\nExecStopPost=+/bin/sh /run/teplota-test/record-end %%S/teplota/%%I /run/teplota-test/ends.%%n\n' >/run/systemd/system/$1.service.d/record-end.conf"
}
ends_of() { inside sh -c "cat /run/teplota-test/ends.$1 2>/dev/null || true"; }  # unit
last_end() { ends_of "$1" | tail -n 1; }  # unit
checksums_of_end() { last_end "$1" | cut -d' ' -f4-; }  # unit

# A device: thermosim on a pty of the container's own, as a service.
device=""
start_device() {
  inside systemd-run --quiet --unit=teplota-test-thermosim -p StandardOutput=file:/run/teplota-test/thermosim.out \
    /usr/bin/thermosim --pty --interval 20 || fail "cannot start thermosim"
  wait_for "thermosim's device path" inside grep -qs '^/dev/pts/' /run/teplota-test/thermosim.out
  device=$(inside head -n 1 /run/teplota-test/thermosim.out)
  inside chgrp dialout "$device"
  inside chmod 0660 "$device"
}

show() {  # unit, property
  inside systemctl show --property="$2" --value "$1"
}

# The folder of an instance's logs, and a file of it.
logs_of() { echo "/var/lib/teplota/$1"; }
in_logs() {  # instance, command on the folder (sh)
  inside sh -c "cd $(logs_of "$1") && $2"
}
has_average() { in_logs "$1" 'test -s prumtep.txt'; }
averaged_or_ended() {  # unit
  has_average "$(instance_of "$1")" || [ "$(show "$1" ActiveState)" != active ]
}

# The readings and averages of one run as its log files hold them and as the
# journal has the screen's lines, each as its text without spaces: the logs
# must be what the screen showed, in order. The screen may show one reading
# more (a stop between its screen line and its log line).
texts() {  # line's text before the value; lines on standard input
  tr -d '\r' | sed -n "s/^$1\(.*\) st\.Celsia\$/\1/p" | tr -d ' '
}
journal_of() {  # invocation
  inside journalctl --no-pager -o cat "_SYSTEMD_INVOCATION_ID=$1"
}
journal_has_readings() {  # invocation, how many
  [ "$(journal_of "$1" | texts 'Namerena teplota je:' | wc -l)" -ge "$2" ]
}
check_run() {  # instance, invocation
  local instance=$1 invocation=$2 log logged shown count
  for log in teplota.txt prumtep.txt; do
    inside cat "$(logs_of "$instance")/$log" >"$scratch/$log" || fail "cannot read $log of $instance"
  done
  # Nothing but readings and averages in the logs; the device was sending
  # before teplota started, so the first reading may be the tail of one.
  grep -Eqv $'^Namerena teplota je :[^\r]* st\\.Celsia\r$' "$scratch/teplota.txt" &&
    fail "teplota.txt of $invocation ($(stat -c %s "$scratch/teplota.txt") bytes) has lines that are no readings: $(cat -A "$scratch/teplota.txt"); the run's journal: $(journal_of "$invocation" | tail -n 20)"
  grep -Eqv $'^Prumerna teplota po 5 merenich je:[^\r]* st\\.Celsia\r$' "$scratch/prumtep.txt" &&
    fail "prumtep.txt has lines that are no averages: $(cat -A "$scratch/prumtep.txt")"
  logged=$(texts 'Namerena teplota je :' <"$scratch/teplota.txt")
  count=$(echo "$logged" | wc -l)
  [ "$count" -ge 5 ] || fail "fewer than five readings logged: $logged"
  wait_for "the run's readings in the journal" journal_has_readings "$invocation" "$count"
  shown=$(journal_of "$invocation" | texts 'Namerena teplota je:')
  expect_equal "the readings logged against the readings in the journal" "$logged" "$(echo "$shown" | head -n "$count")"
  [ "$(echo "$shown" | wc -l)" -le $((count + 1)) ] ||
    fail "the journal has more than one reading that teplota.txt has not: $shown"
  logged=$(texts 'Prumerna teplota po 5 merenich je:' <"$scratch/prumtep.txt")
  shown=$(journal_of "$invocation" | texts 'Prumerna teplota po 5 merenich je:')
  expect_equal "the averages logged against the averages in the journal" "$logged" \
    "$(echo "$shown" | head -n "$(echo "$logged" | wc -l)")"
  expect_contains "the run's journal" "Cteni ze serioveho portu" "$(journal_of "$invocation")"
}

# Starts an instance and waits for its first average; leaves its invocation.
invocation=""
start_logging() {  # unit
  local unit=$1
  inside systemctl start "$unit" || fail "systemctl start $unit: $(inside systemctl status --no-pager "$unit" 2>&1)"
  invocation=$(show "$unit" InvocationID)
  [ -n "$invocation" ] || fail "no invocation of $unit"
  wait_for "an average in prumtep.txt of $unit" averaged_or_ended "$unit"
  [ "$(show "$unit" ActiveState)" = active ] ||
    fail "$unit ended before it logged an average: $(inside journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$invocation" 2>&1 | tail -n 20)"
}
instance_of() { local unit=${1#*@}; systemd-escape --unescape "${unit%.service}"; }

# A stop ends the run with teplota's answer to a break, which the unit
# counts as a success: inactive, not failed.
stop_cleanly() {  # unit
  local before
  before=$(ends_of "$1" | wc -l)
  inside systemctl stop "$1" || fail "systemctl stop $1"
  expect_equal "how the run ended" "success exited 255" "$(last_end "$1" | cut -d' ' -f1-3)"
  expect_equal "runs ended by the stop" $((before + 1)) "$(ends_of "$1" | wc -l)"
  expect_equal "systemctl is-failed $1" inactive "$(inside systemctl is-failed "$1" || true)"
}

kept_checksums() {  # instance: the checksums of the kept logs, by the time in their names
  in_logs "$1" 'for f in $(ls -1 teplota-*.txt | LC_ALL=C sort); do
    echo "$(md5sum <$f | cut -c1-32) $(md5sum <prumtep-${f#teplota-} | cut -c1-32)"; done'
}

case $case_name in
runs)
  start_device
  unbound_unit /run/systemd/system/teplota@.service
  record_ends teplota@
  # The CSV log, turned on as the README says, by a drop-in.
  inside sh -c 'printf "[Service]\nEnvironment=TEPLOTA_CSV=teplota.csv\n" >/run/systemd/system/teplota@.service.d/csv.conf'
  inside systemctl daemon-reload
  instance=${device#/dev/}
  unit=teplota@$(systemd-escape "$instance").service

  start_logging "$unit"
  first_invocation=$invocation
  # The service's own user, a dynamic one, owns the logs, which are its own
  # alone (UMask=0077).
  owner=$(in_logs "$instance" 'stat -c %u teplota.txt')
  [ "$owner" -ge 61184 ] && [ "$owner" -le 65519 ] || fail "teplota.txt belongs to $owner, no dynamic user"
  expect_equal "the modes of the logs" "600 600 600" "$(in_logs "$instance" 'stat -c %a teplota.txt prumtep.txt teplota.csv' | xargs)"
  stop_cleanly "$unit"
  check_run "$instance" "$first_invocation"
  first_run=$(checksums_of_end "$unit")

  # Started again, then restarted: each start keeps the last run's logs
  # byte for byte, beside those kept before.
  start_logging "$unit"
  second_invocation=$invocation
  expect_equal "the logs kept at the second start" "$first_run" "$(kept_checksums "$instance")"
  expect_contains "the journal of the second start" "teplota.txt kept as teplota-" \
    "$(inside journalctl --no-pager -o cat -u "$unit" _SYSTEMD_INVOCATION_ID="$second_invocation")"
  inside systemctl restart "$unit" || fail "systemctl restart $unit"
  expect_equal "how the restarted run ended" "success exited 255" "$(last_end "$unit" | cut -d' ' -f1-3)"
  second_run=$(checksums_of_end "$unit")
  third_invocation=$(show "$unit" InvocationID)
  wait_for "an average after the restart" has_average "$instance"
  stop_cleanly "$unit"
  check_run "$instance" "$third_invocation"
  third_run=$(checksums_of_end "$unit")
  expect_equal "the logs kept after the restart" "$(printf '%s\n' "$first_run" "$second_run" | sort)" \
    "$(kept_checksums "$instance" | sort)"
  expect_equal "the logs of the last run" "$third_run" \
    "$(in_logs "$instance" 'echo "$(md5sum <teplota.txt | cut -c1-32) $(md5sum <prumtep.txt | cut -c1-32)"')"

  # The CSV log stays where it is and holds all three runs: one header,
  # then a row for every reading the logs hold (a stop may fall between a
  # reading's log line and its row).
  expect_equal "the CSV header" "time,kind,text,celsius" "$(in_logs "$instance" 'head -n 1 teplota.csv' | tr -d '\r')"
  expect_equal "CSV headers" 1 "$(in_logs "$instance" 'grep -c "^time,kind,text,celsius" teplota.csv')"
  logged_readings=$(in_logs "$instance" 'cat teplota-*.txt teplota.txt | wc -l')
  csv_readings=$(in_logs "$instance" 'grep -c ",reading," teplota.csv')
  [ "$csv_readings" -ge $((logged_readings - 3)) ] && [ "$csv_readings" -le "$logged_readings" ] ||
    fail "the CSV has $csv_readings readings, the logs of the three runs $logged_readings"

  # How exposed the service is, as systemd rates it from 0 to 10: shown in
  # the test's log, with what it counts against the service. A hardening
  # setting that goes shows as a higher level than the sandbox has now.
  security=$(inside systemd-analyze security --no-pager "$unit" 2>&1) || fail "systemd-analyze security: $security"
  echo "$security" | grep -v '^✓'
  level=$(echo "$security" | sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  [ -n "$level" ] || fail "no exposure level in: $security"
  awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }' || fail "the service's exposure level is $level, more than 2.0"
  ;;

network)
  # ser2net serves the pty on a free port of 127.0.0.1; the container
  # shares the machine's network, so the port is free for both.
  start_device
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  inside sh -c "printf 'connection: &thermometer\n  accepter: telnet(rfc2217),tcp,127.0.0.1,$port\n  connector: serialdev,$device,9600n81,local\n' >/run/teplota-test/ser2net.yaml"
  # -n: in the foreground, as a service; -u: no UUCP lock files.
  inside systemd-run --quiet --unit=teplota-test-ser2net -p StandardOutput=file:/run/teplota-test/ser2net.out \
    -p StandardError=file:/run/teplota-test/ser2net.out \
    ser2net -n -u -c /run/teplota-test/ser2net.yaml || fail "cannot start ser2net"
  listens() { ss -Hltn "sport = :$port" | grep -q .; }
  wait_for "ser2net on port $port" listens

  # As the README has it: a unit of its own without the device lines, and
  # the server's address in a drop-in of the instance.
  unbound_unit /etc/systemd/system/teplota-net@.service
  record_ends teplota-net@
  inside mkdir -p /etc/systemd/system/teplota-net@devicebox.service.d
  inside sh -c "printf '[Service]\nEnvironment=TEPLOTA_COM1=rfc2217://127.0.0.1:$port\n' >/etc/systemd/system/teplota-net@devicebox.service.d/server.conf"
  # A device that is not there: teplota ends with 1 at each start and says
  # why in the journal, and systemd starts it again.
  unbound_unit /run/systemd/system/teplota@.service
  record_ends teplota@
  inside systemctl daemon-reload
  missing=teplota@nothere.service
  inside systemctl start --no-block "$missing" || fail "systemctl start $missing"

  unit=teplota-net@devicebox.service
  start_logging "$unit"
  stop_cleanly "$unit"
  check_run devicebox "$invocation"

  # A run killed (as by the kernel when memory runs out) is started again,
  # connects again, and the killed run's logs are kept.
  start_logging "$unit"
  killed_pid=$(show "$unit" MainPID)
  inside systemctl kill --signal=KILL "$unit"
  restarted() {
    [ "$(show "$unit" NRestarts)" -ge 1 ] && [ "$(show "$unit" ActiveState)" = active ] &&
      [ "$(show "$missing" NRestarts)" -ge 1 ]
  }
  wait_for "both units started again" restarted
  [ "$(show "$unit" MainPID)" != "$killed_pid" ] || fail "$unit runs the killed process still"
  killed_run=$(ends_of "$unit" | sed -n 's/^signal killed KILL //p')
  [ -n "$killed_run" ] || fail "no killed run in: $(ends_of "$unit")"
  restarted_invocation=$(show "$unit" InvocationID)
  wait_for "an average after the restart" has_average devicebox
  expect_contains "the logs kept of the killed run" "$killed_run" "$(kept_checksums devicebox)"
  inside systemctl stop "$missing"
  stop_cleanly "$unit"
  check_run devicebox "$restarted_invocation"

  ends_of "$missing" | grep -q "^exit-code exited 1 " || fail "no start of $missing that ended with 1: $(ends_of "$missing")"
  journal=$(inside journalctl --no-pager -o cat -u "$missing")
  expect_contains "the journal of $missing" "cannot open /dev/nothere" "$journal"
  expect_contains "the journal of $missing" "Zadny hardware na portu 1" "$journal"
  ;;

*) fail "unknown case $case_name" ;;
esac
