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
#   mqtt        the example MQTT drop-in with a broker on 127.0.0.1
#               (mosquitto, with a password): readings and averages as JSON,
#               online and offline, the last will after a kill, the retained
#               discovery configs, the queue the service's alone, a run over
#               TLS with the CA handed over as the password is, and the
#               password nowhere in the journal
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/container.sh"
case_name=$1 package_dir=$2

package=$(echo "$package_dir"/*.deb)
[ -f "$package" ] || fail "no package in $package_dir"
dpkg-deb -x "$package" "$scratch/root" || fail "dpkg-deb -x $package"

trap 'container_stop; release_ports; rm -rf -- "$scratch"' EXIT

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

  # A run killed outright on a pty, whose other end stays open, is
  # started again by systemd, as the same dynamic user, and the restarted
  # run takes the device at once and logs the next reading.
  start_logging "$unit"
  killed_invocation=$invocation
  inside systemctl kill --signal=KILL "$unit"
  killed_run_ended() { ends_of "$unit" | grep -q "^signal killed KILL "; }
  wait_for "the killed run's end" killed_run_ended
  restarted() {
    [ "$(show "$unit" NRestarts)" -ge 1 ] && [ "$(show "$unit" ActiveState)" = active ] &&
      [ "$(show "$unit" InvocationID)" != "$killed_invocation" ]
  }
  wait_for "the restart after the kill" restarted
  restarted_invocation=$(show "$unit" InvocationID)
  logged_a_reading() { in_logs "$instance" "grep -q 'Namerena teplota je :' teplota.txt"; }
  wait_for "a reading of the restarted run in teplota.txt; its journal: $(journal_of "$restarted_invocation" | tail -n 5)" \
    logged_a_reading
  wait_for "a reading of the restarted run in the journal" journal_has_readings "$restarted_invocation" 1
  case $(journal_of "$restarted_invocation") in
    *"in use by another program"* | *"Device or resource busy"*) fail "the restarted run found the device in use" ;;
  esac
  stop_cleanly "$unit"


  # the test's log, with what it counts against the service. A hardening
  # setting that goes shows as a higher level than the sandbox has now.
  security=$(inside systemd-analyze security --no-pager "$unit" 2>&1) || fail "systemd-analyze security: $security"
  echo "$security" | grep -v '^✓'
  level=$(echo "$security" | sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  [ -n "$level" ] || fail "no exposure level in: $security"
  awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }' || fail "the service's exposure level is $level, more than 2.0"
  ;;

network)
  # ser2net serves the pty on a port of 127.0.0.1 that the test holds.
  start_device
  hold_port port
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

mqtt)
  # A broker of the test's own in the container: mosquitto on a held port
  # of 127.0.0.1, with a password for each of its two users (teplota's and
  # the test's watcher's), its persistence and its log in a folder of root's.
  for program in mosquitto:mosquitto mosquitto_passwd:mosquitto mosquitto_sub:mosquitto-clients openssl:openssl; do
    command -v "${program%:*}" >/dev/null ||
      fail "${program%:*} is missing (package ${program#*:}; tools/ensure-deps installs it)"
  done
  start_device
  hold_port port
  hold_port tls_port
  broker=/run/teplota-test/broker
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  watcher_password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  inside mkdir -m 700 "$broker"
  inside mosquitto_passwd -c -b "$broker/passwd" logger "$password" >/dev/null || fail "mosquitto_passwd"
  inside mosquitto_passwd -b "$broker/passwd" watcher "$watcher_password" >/dev/null || fail "mosquitto_passwd"
  # A CA of the test's own and a certificate it signed for 127.0.0.1, for
  # a TLS listener beside the plain one; made here, where openssl finds its
  # configuration in /etc.
  mkdir "$scratch/tls"
  (cd "$scratch/tls" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj '/CN=teplota test CA' &&
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
      -extfile server.ext) >"$scratch/openssl.log" 2>&1 || fail "cannot make the test's CA: $(cat "$scratch/openssl.log")"
  for file in ca.crt server.crt server.key; do
    inside sh -c "umask 077; cat >$broker/$file" <"$scratch/tls/$file"
  done
  inside sh -c "cat >$broker/mosquitto.conf" <<EOF
per_listener_settings false
listener $port 127.0.0.1
listener $tls_port 127.0.0.1
cafile $broker/ca.crt
certfile $broker/server.crt
keyfile $broker/server.key
allow_anonymous false
password_file $broker/passwd
persistence true
persistence_location $broker/
log_dest file $broker/mosquitto.log
log_type error
log_type warning
log_type notice
log_type information
log_type subscribe
user root
EOF
  inside systemd-run --quiet --unit=teplota-test-mosquitto --description="the test's MQTT broker" \
    -p StandardOutput=file:$broker/mosquitto.out -p StandardError=file:$broker/mosquitto.out \
    mosquitto -c "$broker/mosquitto.conf" || fail "cannot start mosquitto"
  broker_log() { inside sh -c "cat $broker/mosquitto.out $broker/mosquitto.log 2>/dev/null || true"; }
  broker_listens() {
    inside systemctl is-active --quiet teplota-test-mosquitto ||
      fail "mosquitto ended: $(broker_log)"
    ss -Hltn "src 127.0.0.1 and sport = :$port" | grep -q . &&
      ss -Hltn "src 127.0.0.1 and sport = :$tls_port" | grep -q .
  }
  wait_for "mosquitto on ports $port and $tls_port" broker_listens

  # The watcher sees every message of the test's topics while the test
  # runs, one a line as "TOPIC PAYLOAD", in order.
  # The drop-in's topic names the machine (%l, its host name to the first
  # dot) and the device.
  machine=$(inside cat /proc/sys/kernel/hostname) || fail "cannot read the container's host name"
  topic=teplota/${machine%%.*}/pts/$(printf '%s' "${device#/dev/pts/}")
  inside systemd-run --quiet --unit=teplota-test-watcher --description="the test's MQTT subscriber" \
    -p StandardOutput=file:/run/teplota-test/received -p StandardError=file:/run/teplota-test/watcher.err \
    mosquitto_sub -h 127.0.0.1 -p "$port" -u watcher -P "$watcher_password" -i teplota-test-watcher -q 1 -v \
    -t "$topic/#" -t 'homeassistant/#' || fail "cannot start mosquitto_sub"
  subscribed() { broker_log | grep -qF "teplota-test-watcher 1 homeassistant/#"; }
  wait_for "the watcher's subscription; the broker's log: $(broker_log)" subscribed
  received() { inside cat /run/teplota-test/received; }
  statuses() { received | sed -n "s|^$topic/status ||p"; }
  status_count() {  # payload, how many: whether the status came that often
    [ "$(statuses | grep -cx "$1")" -ge "$2" ]
  }
  last_status_is() { [ "$(statuses | tail -n 1)" = "$1" ]; }
  # What a subscriber that comes now gets of TOPIC/status and the discovery
  # configs: the retained messages, as "RETAINED TOPIC PAYLOAD", sorted.
  retained() {
    inside mosquitto_sub -h 127.0.0.1 -p "$port" -u watcher -P "$watcher_password" -q 1 -C 3 -W 10 \
      -F '%r %t %p' -t "$topic/status" -t 'homeassistant/sensor/+/+/config' | LC_ALL=C sort
  }
  # The broker logs an ending that teplota asked for (a DISCONNECT) so; a
  # connection that just goes publishes the last will instead.
  agreed_ends() { broker_log | grep -cE '^[0-9]+: Client teplota-[0-9a-f]{8} disconnected\.$' || true; }

  # The service set up as the README has it: the example drop-in with the
  # broker's address, and for TLS the lines of the CA taken in, nothing
  # else changed; the password (and the CA) in a folder of root's alone.
  unbound_unit /run/systemd/system/teplota@.service
  record_ends teplota@
  inside cp -r /usr/share/doc/teplota/examples/teplota@.service.d /etc/systemd/system/
  example=/usr/share/doc/teplota/examples/teplota@.service.d/mqtt.conf
  dropin=/etc/systemd/system/teplota@.service.d/mqtt.conf
  use_broker() {  # address instead of mqtt://logger@broker.lan, "ca" to take the CA in
    local url=$1 with_ca=${2:-}
    inside sed -e "s|^Environment=TEPLOTA_MQTT=mqtt://logger@broker.lan/|Environment=TEPLOTA_MQTT=$url/|" \
      ${with_ca:+-e 's|^#LoadCredential=mqtt-ca:|LoadCredential=mqtt-ca:|' -e 's|^#Environment=TEPLOTA_MQTT_CA=|Environment=TEPLOTA_MQTT_CA=|'} \
      "$example" >"$scratch/mqtt.conf" || fail "cannot read $example"
    inside sh -c "cat >$dropin" <"$scratch/mqtt.conf"
    local changed="< Environment=TEPLOTA_MQTT=mqtt://logger@broker.lan/teplota/%l/%I"
    [ -z "$with_ca" ] || changed="$changed
< #LoadCredential=mqtt-ca:/etc/teplota/broker-ca.crt
< #Environment=TEPLOTA_MQTT_CA=%d/mqtt-ca"
    changed="$changed
> Environment=TEPLOTA_MQTT=$url/teplota/%l/%I"
    [ -z "$with_ca" ] || changed="$changed
> LoadCredential=mqtt-ca:/etc/teplota/broker-ca.crt
> Environment=TEPLOTA_MQTT_CA=%d/mqtt-ca"
    expect_equal "lines of the example drop-in changed" "$changed" \
      "$(inside sh -c "diff $example $dropin | grep '^[<>]' | LC_ALL=C sort -s -k1,1")"
    inside systemctl daemon-reload
  }
  use_broker "mqtt://logger@127.0.0.1:$port"
  inside install -d -m 700 /etc/teplota
  inside sh -c 'umask 077; printf "%s\n" "$1" > /etc/teplota/mqtt-password' sh "$password"
  instance=${device#/dev/}
  unit=teplota@$(systemd-escape "$instance").service

  start_logging "$unit"
  first_invocation=$invocation
  wait_for "online on $topic/status" status_count online 1
  pid=$(show "$unit" MainPID)
  # The password reached teplota as a credential, a file in a folder of
  # the service's own, and nowhere else: not in its environment.
  environment=$(inside cat "/proc/$pid/environ" | tr '\0' '\n')
  expect_contains "teplota's environment" "TEPLOTA_MQTT_PASSWORD_FILE=/run/credentials/$unit/mqtt-password" "$environment"
  case $environment in *"$password"*) fail "the password is in teplota's environment" ;; esac
  # The queue is beside the logs, the service user's alone.
  owner=$(in_logs "$instance" 'stat -c %u teplota.txt')
  expect_equal "the owner and mode of the queue" "$owner 600" \
    "$(in_logs "$instance" 'stat -c "%u %a" teplota-mqtt.queue')"
  expect_equal "the queue's place" "$(logs_of "$instance")/teplota-mqtt.queue" \
    "$(inside find -L /var/lib/teplota -name teplota-mqtt.queue)"

  # Retained for whoever comes later: online, and the two sensors' configs.
  retained >"$scratch/retained" || true
  python3 - "$topic" "$scratch/retained" <<'EOF' || fail "the retained messages: $(cat "$scratch/retained")"
import json, sys
topic, lines = sys.argv[1], open(sys.argv[2], encoding="utf-8").read().splitlines()
# The discovery id: the topic with / as _ where it is all letters, digits,
# - and /; else escaped, / as __ and any other character as _ and hex.
plain = lambda c: c.isascii() and (c.isalnum() or c == "-")
if all(plain(c) or c == "/" for c in topic):
    sensor = "teplota_" + topic.replace("/", "_")
else:
    sensor = "teplota-" + "".join(c if plain(c) else "__" if c == "/" else f"_{ord(c):02x}" for c in topic)
expected = [f"1 homeassistant/sensor/{sensor}/average/config", f"1 homeassistant/sensor/{sensor}/reading/config",
            f"1 {topic}/status online"]
got = [" ".join(line.split(" ")[:2]) if "config" in line else line for line in lines]
if got != expected:
    sys.exit(f"expected {expected}, got {got}")
for line in lines[:2]:
    config = json.loads(line.split(" ", 2)[2])
    kind = line.split("/")[3]
    want = {"state_topic": f"{topic}/{kind}", "value_template": "{{ value_json.celsius }}",
            "device_class": "temperature", "unit_of_measurement": "\u00b0C", "state_class": "measurement",
            "availability_topic": f"{topic}/status", "unique_id": f"{sensor}_{kind}"}
    wrong = {key: config.get(key) for key, value in want.items() if config.get(key) != value}
    if wrong or not config.get("device", {}).get("name"):
        sys.exit(f"{kind} config: {wrong or 'no device name'} in {config}")
EOF

  # Readings and averages arrive; a stop ends with offline, as agreed.
  arrived() { [ "$(received | grep -c "^$topic/average ")" -ge 2 ]; }
  wait_for "two averages at the broker" arrived
  stop_cleanly "$unit"
  wait_for "offline after the stop" last_status_is offline
  expect_equal "endings teplota asked for, by the broker's log" 1 "$(agreed_ends)"
  expect_equal "the retained status after the stop" "1 $topic/status offline" "$(retained | grep " $topic/status ")"
  # Every reading and average the run logged, in order, as JSON; a stop
  # may fall after a reading went out and before it was logged.
  for log in teplota.txt prumtep.txt; do
    inside cat "$(logs_of "$instance")/$log" >"$scratch/$log" || fail "cannot read $log"
  done
  received >"$scratch/received"
  texts 'Namerena teplota je :' <"$scratch/teplota.txt" >"$scratch/readings.logged"
  texts 'Prumerna teplota po 5 merenich je:' <"$scratch/prumtep.txt" >"$scratch/averages.logged"
  python3 - "$topic" "$scratch" <<'EOF' || fail "what the broker got of the run"
import json, re, sys
topic, folder = sys.argv[1], sys.argv[2]
time = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d")
decimal = re.compile(r"-?[0-9]+(\.[0-9]+)?")
received = {"reading": [], "average": []}
seqs = set()
for line in open(f"{folder}/received", encoding="utf-8").read().splitlines():
    name, _, payload = line.partition(" ")
    kind = name[len(topic) + 1:] if name.startswith(topic + "/") else ""
    if kind not in received:
        continue
    message = json.loads(payload)
    if sorted(message) != ["celsius", "seq", "text", "time"] or not time.fullmatch(message["time"]):
        sys.exit(f"{kind}: {payload}")
    number = float(message["text"]) if decimal.fullmatch(message["text"]) else None
    if message["celsius"] != number:
        sys.exit(f"{kind}: celsius is not its text: {payload}")
    received[kind].append(message["text"].replace(" ", ""))
    seqs.add(message["seq"])
# One seq for each message of the logger, readings and averages alike, from 1 on.
if sorted(seqs) != list(range(1, len(seqs) + 1)):
    sys.exit(f"the seqs are not 1 to {len(seqs)}: {sorted(seqs)}")
for kind in received:
    logged = open(f"{folder}/{kind}s.logged").read().split()
    got = received[kind]
    if len(logged) < 5 if kind == "reading" else len(logged) < 1:
        sys.exit(f"too few {kind}s logged: {logged}")
    if got[:len(logged)] != logged or len(got) > len(logged) + 1:
        sys.exit(f"{kind}s logged {logged}, received {got}")
EOF
  check_run "$instance" "$first_invocation"

  # With TLS, the CA that signed the broker's certificate handed over as
  # the password is: the next run connects to the TLS listener, and its
  # readings arrive.
  inside install -m 600 "$broker/ca.crt" /etc/teplota/broker-ca.crt
  use_broker "mqtts://logger@127.0.0.1:$tls_port" ca
  # The broker logs each connection's port on the listener, then the
  # client that came by it.
  teplota_on_tls() {
    local log client
    log=$(broker_log)
    for client in $(echo "$log" | sed -n "s/^[0-9]*: New connection from 127\.0\.0\.1:\([0-9]*\) on port $tls_port\.\$/\1/p"); do
      echo "$log" | grep -qE "^[0-9]+: New client connected from 127\.0\.0\.1:$client as teplota-[0-9a-f]{8} .*u'logger'\)\.$" &&
        return 0
    done
    return 1
  }
  readings_before=$(received | grep -c "^$topic/reading ")
  start_logging "$unit"
  wait_for "online over TLS" status_count online 2
  teplota_on_tls || fail "teplota did not connect to the TLS listener on port $tls_port: $(broker_log | tail -n 20)"
  more_readings() { [ "$(received | grep -c "^$topic/reading ")" -ge $((readings_before + 5)) ]; }
  wait_for "readings over TLS" more_readings

  # A run killed leaves offline too, as the connection's last will.
  inside systemctl kill --signal=KILL "$unit"
  wait_for "offline after the kill" status_count offline 2
  expect_equal "endings teplota asked for after the kill" 1 "$(agreed_ends)"
  killed_run_ended() { ends_of "$unit" | grep -q "^signal killed KILL "; }
  wait_for "the killed run's end" killed_run_ended
  inside systemctl stop "$unit"
  expect_equal "the retained status after the kill" "1 $topic/status offline" "$(retained | grep " $topic/status ")"

  # The password went into no line of the journal, nor any field of one.
  inside journalctl -b -o export --no-pager >"$scratch/journal" || fail "cannot read the journal"
  grep -aq "Cteni ze serioveho portu" "$scratch/journal" || fail "teplota's lines are not in the journal"
  ! grep -aqF "$password" "$scratch/journal" ||
    fail "the password is in the journal, in the fields $(grep -aF "$password" "$scratch/journal" | cut -d= -f1 | sort -u | xargs)"
  ;;

*) fail "unknown case $case_name" ;;
esac
