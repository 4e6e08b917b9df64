#!/usr/bin/env bash
# The installed unit's own commands run as systemd would run them, without
# systemd: its environment, working directory, ExecStartPre and ExecStart,
# as an unprivileged user in group dialout (when run as root), with standard
# input from /dev/null and no terminal, on a pty from thermosim as the
# device; stopped with SIGTERM, then started again.
# usage: service_test.sh BUILD_DIR THERMOSIM
. "$(dirname "$0")/lib.sh"
build=$1 thermosim=$2

# An earlier attempt's device, held so that this one gets another number.
started=(${TEPLOTA_SERVICE_TEST_HELD_DEVICE:-})
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf -- "$scratch"
}
trap cleanup EXIT

prefix=$scratch/usr
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || fail "cmake --install: $(cat "$scratch/install.log")"
unit=$prefix/lib/systemd/system/teplota@.service

if [ "$(id -u)" -eq 0 ]; then
  as_service=(setpriv --reuid=nobody --regid=nogroup --groups=dialout --inh-caps=-all)
  service_user=nobody:nogroup
else
  as_service=()
  service_user=$(id -u):$(id -g)
fi

# Other programs on this machine that have the device open. A program
# elsewhere that reopens a pty path it used before, after the number went
# to this test's pty, takes the device away; the test then runs once more
# on a new pty, and names that program if it happens again.
ours() {  # pid: started here, or a child of what was
  local parent
  parent=$({ cut -d' ' -f4 "/proc/$1/stat"; } 2>/dev/null)
  case " ${started[*]} " in *" $1 "* | *" $parent "*) return 0 ;; esac
  return 1
}
foreign_holders() {
  local fd pid
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$device" ] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    ours "$pid" && continue
    echo "$pid $(cat "/proc/$pid/cmdline" 2>/dev/null | tr '\0' ' ')"
  done | sort -u
}
device_taken() {
  grep -q "cannot open $device" "$scratch/journal" 2>/dev/null || return 1
  local holders
  holders=$(foreign_holders)
  [ -n "$holders" ] || return 1
  if [ -z "${TEPLOTA_SERVICE_TEST_HELD_DEVICE:-}" ]; then
    echo "another program holds $device, running again on a new pty: $holders" >&2
    local others=() pid
    for pid in "${started[@]}"; do [ "$pid" = "$thermosim_pid" ] || others+=("$pid"); done
    started=("${others[@]}")
    cleanup
    TEPLOTA_SERVICE_TEST_HELD_DEVICE=$thermosim_pid exec "$0" "$build" "$thermosim"
  fi
  fail "another program holds $device: $holders (started: ${started[*]}; teplota's output: $(cat "$scratch/journal"))"
}

running() {  # pid: alive, not a zombie
  local pid_ comm state rest
  { read -r pid_ comm state rest <"/proc/$1/stat"; } 2>/dev/null || return 1
  [ "$state" != Z ]
}
logged_or_ended() {  # pid
  [ -s "$working_directory/prumtep.txt" ] || ! running "$1"
}

# Waits up to 30 s for a condition, checked every 50 ms.
wait_for() {  # what, command...
  local what=$1 tries=600
  shift
  until "$@"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      device_taken || true
      fail "timed out waiting for $what; teplota's output: $(cat "$scratch/journal" 2>/dev/null)"
    fi
    sleep 0.05
  done
}

# Everything this test starts ends within the test's time limit, also when
# the test itself is killed.
lifetime=(timeout 120)

# The device: a pty that thermosim, run as the service user, drives.
"${lifetime[@]}" "${as_service[@]}" "$thermosim" --pty --interval 20 >"$scratch/thermosim.out" 2>&1 </dev/null &
thermosim_pid=$!
started+=("$thermosim_pid")
wait_for "thermosim's device path" grep -q '^/dev/' "$scratch/thermosim.out"
device=$(grep -m1 '^/dev/' "$scratch/thermosim.out")
instance=${device#/dev/}
escaped=$(systemd-escape "$instance")

# The unit's settings with the specifiers systemd would put in.
# The CSV log turned on as the man page says, by a drop-in.
mkdir "$unit.d"
printf '[Service]\nEnvironment=TEPLOTA_CSV=teplota.csv\n' >"$unit.d/csv.conf"

setting() {  # key: every value of it in the unit and its drop-in, specifiers expanded
  cat "$unit" "$unit.d/csv.conf" | grep "^$1=" | sed -e "s/^$1=//" -e "s|%I|$instance|g" -e "s|%i|$escaped|g" -e "s|%S|$scratch/var/lib|g"
}
working_directory=$(setting WorkingDirectory)
expect_equal "WorkingDirectory" "$scratch/var/lib/teplota/$instance" "$working_directory"
read -r -a exec_start_pre <<<"$(setting ExecStartPre)"
read -r -a exec_start <<<"$(setting ExecStart)"
environment=()
while read -r assignment; do environment+=("$assignment"); done < <(setting Environment)
expect_equal "Environment" "TEPLOTA_COM1=$device TEPLOTA_CSV=teplota.csv" "${environment[*]}"
read -r -a success_statuses <<<"$(setting SuccessExitStatus)"

# StateDirectory: the folder, the service user's; the previous run's logs in it.
mkdir -p "$working_directory"
printf 'Namerena teplota je :019.5 st.Celsia\r\n' >"$working_directory/teplota.txt"
printf 'Prumerna teplota po 5 merenich je:19.50 st.Celsia\r\n' >"$working_directory/prumtep.txt"
previous_reading=$(md5sum <"$working_directory/teplota.txt")
previous_average=$(md5sum <"$working_directory/prumtep.txt")
chown -R "$service_user" "$scratch/var"

# In a subshell that becomes the command (through timeout, which passes
# signals on and ends with the command's status), so that $! of a
# background run is the process to stop.
as_unit() {
  cd "$working_directory" && exec env -i PATH=/usr/bin:/bin "${environment[@]}" \
    setsid "${lifetime[@]}" "${as_service[@]}" "$@" </dev/null
}

kept_checksums() {  # the checksums of the logs keep-logs named LOG-STAMP*.txt
  local log
  for log in "$@"; do md5sum <"$working_directory/$log"; done
}

start_and_stop() {  # checks the run's logs; leaves their checksums
  (as_unit "${exec_start_pre[@]}") >"$scratch/pre.out" 2>&1 || fail "ExecStartPre ended with $?: $(cat "$scratch/pre.out")"
  [ ! -e "$working_directory/teplota.txt" ] || fail "ExecStartPre left teplota.txt to be emptied"
  (as_unit "${exec_start[@]}") >"$scratch/journal" 2>&1 &
  local pid=$!
  started+=("$pid")
  wait_for "an average in prumtep.txt" logged_or_ended "$pid"
  local status=0
  if ! running "$pid"; then
    wait "$pid" || status=$?
    device_taken || true
    fail "teplota ended with $status before it logged an average: $(cat "$scratch/journal")"
  fi
  kill -TERM "$pid"
  wait "$pid" || status=$?
  expect_equal "exit code after SIGTERM" 255 "$status"
  case " ${success_statuses[*]} " in
    *" $status "*) ;;
    *) fail "exit code $status is not in SuccessExitStatus=${success_statuses[*]}" ;;
  esac
  # The device was sending before teplota started: its first line may be a
  # reading's tail.
  grep -Eqv $'^Namerena teplota je :[^\r]* st\\.Celsia\r$' "$working_directory/teplota.txt" &&
    fail "teplota.txt has lines that are no readings: $(cat -A "$working_directory/teplota.txt")"
  [ "$(wc -l <"$working_directory/teplota.txt")" -ge 5 ] || fail "fewer than five readings logged"
  grep -Eqv $'^Prumerna teplota po 5 merenich je:[^\r]* st\\.Celsia\r$' "$working_directory/prumtep.txt" &&
    fail "prumtep.txt has lines that are no averages: $(cat -A "$working_directory/prumtep.txt")"
  # What the journal gets: the screen's lines.
  expect_contains "teplota's output" "Cteni ze serioveho portu" "$(cat "$scratch/journal")"
  grep -q '^Namerena teplota je' "$scratch/journal" || fail "no reading in teplota's output: $(cat "$scratch/journal")"
  expect_equal "owner of teplota.txt" "${service_user%%:*}" "$(stat -c %U "$working_directory/teplota.txt" | sed "s/^UNKNOWN$/$(id -u)/")"
  run_reading=$(md5sum <"$working_directory/teplota.txt")
  run_average=$(md5sum <"$working_directory/prumtep.txt")
}

stamped() {  # the kept names of LOG
  (cd "$working_directory" && ls -1 "$1"-*.txt 2>/dev/null | LC_ALL=C sort)
}

start_and_stop
first_reading=$run_reading first_average=$run_average
expect_equal "the previous run's teplota.txt, kept" "$previous_reading" "$(kept_checksums $(stamped teplota))"
expect_equal "the previous run's prumtep.txt, kept" "$previous_average" "$(kept_checksums $(stamped prumtep))"

# A restart keeps what the first run logged, beside the previous run's logs.
start_and_stop
kept_readings=$(kept_checksums $(stamped teplota) | sort)
expect_equal "teplota.txt of both earlier runs, kept" "$(printf '%s\n' "$previous_reading" "$first_reading" | sort)" "$kept_readings"
kept_averages=$(kept_checksums $(stamped prumtep) | sort)
expect_equal "prumtep.txt of both earlier runs, kept" "$(printf '%s\n' "$previous_average" "$first_average" | sort)" "$kept_averages"

# The CSV log stays where it is and holds both runs: one header, then a row
# for every reading the logs of both runs hold (a stop may fall between a
# reading's log line and its row).
csv=$working_directory/teplota.csv
expect_equal "the CSV header" "time,kind,text,celsius" "$(head -1 "$csv" | tr -d '\r')"
expect_equal "CSV headers" 1 "$(grep -c '^time,kind,text,celsius' "$csv")"
# The kept logs hold the previous run's one reading and the first run's.
first_run_readings=$(( $(cd "$working_directory" && cat $(stamped teplota) | wc -l) - 1 ))
second_run_readings=$(wc -l <"$working_directory/teplota.txt")
csv_readings=$(grep -c ',reading,' "$csv")
[ "$csv_readings" -ge $((first_run_readings + second_run_readings - 2)) ] &&
  [ "$csv_readings" -le $((first_run_readings + second_run_readings)) ] ||
  fail "the CSV has $csv_readings readings, the logs of the two runs $first_run_readings and $second_run_readings"
