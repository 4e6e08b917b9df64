#!/usr/bin/env bash
# keep-logs, the step before every start of the service, on folders with logs.
# usage: keep_logs_test.sh CASE KEEP_LOGS
. "$(dirname "$0")/lib.sh"
case_name=$1 keep_logs=$2
dir=$scratch/state
mkdir "$dir"

reading() { printf 'Namerena teplota je :%s st.Celsia\r\n' "$@"; }
average() { printf 'Prumerna teplota po 5 merenich je:%s st.Celsia\r\n' "$@"; }

# A run's logs, last written at TIME (UTC, as touch -d takes it).
write_logs() {  # time, reading...
  local time=$1
  shift
  reading "$@" >"$dir/teplota.txt"
  average "$1" >"$dir/prumtep.txt"
  touch -d "$time" "$dir/teplota.txt" "$dir/prumtep.txt"
}

# NAME:CHECKSUM of every file in the folder.
inventory() {
  (cd "$dir" && for f in $(files_below .); do echo "$f:$(md5sum <"$f" | cut -c1-32)"; done)
}

checksum_of() { md5sum | cut -c1-32; }

inventory_of() {
  (cd "$1" && for f in $(files_below .); do echo "$f:$(md5sum <"$f" | cut -c1-32)"; done)
}

# The forgetful filesystem of the tests at $dir over $backing; cut_power is
# its power cut (SIGKILL), after which $backing holds what a disk would.
forgetful_fs=$(cd "$(dirname "$0")/../support" && pwd)/forgetful_fs.py
backing=$scratch/backing
journal=$scratch/journal
fs_pid=""
mount_forgetful() {
  mkdir "$dir" "$backing"
  /usr/bin/python3 "$forgetful_fs" "$backing" "$dir" --journal "$journal" "$@" 2>"$scratch/fs.err" & fs_pid=$!
  trap 'cut_power; rm -rf -- "$scratch"' EXIT
  local tries=0
  until mountpoint -q "$dir"; do
    tries=$((tries + 1))
    [ "$tries" -le 500 ] && kill -0 "$fs_pid" 2>/dev/null || fail "the forgetful filesystem did not mount: $(cat "$scratch/fs.err")"
    sleep 0.02
  done
}
cut_power() {
  [ -n "$fs_pid" ] || return 0
  kill -KILL "$fs_pid" 2>/dev/null || true
  wait "$fs_pid" 2>/dev/null || true
  fs_pid=""
  umount -l "$dir" 2>/dev/null || true
}

keep() {
  "$keep_logs" "$dir" >"$scratch/out" 2>"$scratch/err" || fail "keep-logs ended with $?: $(cat "$scratch/err")"
}

case $case_name in
moves-both)
  write_logs '2026-12-23 17:40:01 UTC' 023.5 024.0
  expected="prumtep-20261223T174001Z.txt:$(average 023.5 | checksum_of)
teplota-20261223T174001Z.txt:$(reading 023.5 024.0 | checksum_of)"
  keep
  expect_equal "the folder after keep-logs" "$expected" "$(inventory)"
  expect_contains "what keep-logs says" "teplota.txt kept as teplota-20261223T174001Z.txt" "$(cat "$scratch/out")"
  # Run from the folder itself, as the service does, with nothing left to keep.
  (cd "$dir" && "$keep_logs") || fail "keep-logs in the folder ended with $?"
  expect_equal "the folder after a second keep-logs" "$expected" "$(inventory)"
  ;;

same-second)
  # Three starts within one second: every run's logs stay, under -2 and -3.
  for run in 1 2 3; do
    write_logs '2026-12-23 17:40:01 UTC' "00$run.0"
    keep
  done
  expect_equal "the folder after three starts" \
"prumtep-20261223T174001Z-2.txt:$(average 002.0 | checksum_of)
prumtep-20261223T174001Z-3.txt:$(average 003.0 | checksum_of)
prumtep-20261223T174001Z.txt:$(average 001.0 | checksum_of)
teplota-20261223T174001Z-2.txt:$(reading 002.0 | checksum_of)
teplota-20261223T174001Z-3.txt:$(reading 003.0 | checksum_of)
teplota-20261223T174001Z.txt:$(reading 001.0 | checksum_of)" "$(inventory)"
  ;;

taken-name)
  # A file of the user's has the name of one of the logs: it stays as it is,
  # and both logs move to the next free pair of names.
  write_logs '2026-12-23 17:40:01 UTC' 023.5
  echo "notes of the user" >"$dir/prumtep-20261223T174001Z.txt"
  keep
  expect_equal "the folder after keep-logs" \
"prumtep-20261223T174001Z-2.txt:$(average 023.5 | checksum_of)
prumtep-20261223T174001Z.txt:$(echo "notes of the user" | checksum_of)
teplota-20261223T174001Z-2.txt:$(reading 023.5 | checksum_of)" "$(inventory)"
  ;;

empty-logs)
  # Empty logs hold nothing and stay; one empty log goes along with a full one.
  : >"$dir/teplota.txt"
  : >"$dir/prumtep.txt"
  keep
  expect_equal "the folder with empty logs" "prumtep.txt:$(checksum_of </dev/null)
teplota.txt:$(checksum_of </dev/null)" "$(inventory)"
  reading 023.5 >"$dir/teplota.txt"
  touch -d '2026-12-23 17:40:01 UTC' "$dir/teplota.txt"
  keep
  expect_equal "the folder with four readings" "prumtep-20261223T174001Z.txt:$(checksum_of </dev/null)
teplota-20261223T174001Z.txt:$(reading 023.5 | checksum_of)" "$(inventory)"
  ;;

one-log)
  # Only prumtep.txt (teplota.txt removed by hand): its own time names it.
  average 23.70 >"$dir/prumtep.txt"
  touch -d '2026-12-23 17:40:01 UTC' "$dir/prumtep.txt"
  keep
  expect_equal "the folder" "prumtep-20261223T174001Z.txt:$(average 23.70 | checksum_of)" "$(inventory)"
  # No logs at all: nothing to do.
  keep
  expect_equal "the folder" "prumtep-20261223T174001Z.txt:$(average 23.70 | checksum_of)" "$(inventory)"
  ;;

interrupted)
  # An earlier keep-logs stopped after its first link: teplota.txt already
  # has its new name as well. It ends with one name per log.
  write_logs '2026-12-23 17:40:01 UTC' 023.5
  ln "$dir/teplota.txt" "$dir/teplota-20261223T174001Z.txt"
  keep
  expect_equal "the folder after keep-logs" \
"prumtep-20261223T174001Z.txt:$(average 023.5 | checksum_of)
teplota-20261223T174001Z.txt:$(reading 023.5 | checksum_of)" "$(inventory)"
  ;;

at-once)
  # Two keep-logs at once in one folder: every log is kept exactly once.
  write_logs '2026-12-23 17:40:01 UTC' 023.5
  "$keep_logs" "$dir" >/dev/null 2>"$scratch/err1" & first=$!
  "$keep_logs" "$dir" >/dev/null 2>"$scratch/err2" & second=$!
  wait "$first" || fail "the first keep-logs ended with $?: $(cat "$scratch/err1")"
  wait "$second" || fail "the second keep-logs ended with $?: $(cat "$scratch/err2")"
  expect_equal "the folder after both" \
"prumtep-20261223T174001Z.txt:$(average 023.5 | checksum_of)
teplota-20261223T174001Z.txt:$(reading 023.5 | checksum_of)" "$(inventory)"
  ;;

cannot-move)
  # A folder the service may not write to: keep-logs fails, so the service
  # does not start and empty the logs; the logs stay as they were.
  write_logs '2026-12-23 17:40:01 UTC' 023.5
  before=$(inventory)
  if [ "$(id -u)" -eq 0 ]; then
    as_other=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  else
    chmod a-w "$dir"
    as_other=()
  fi
  status=0
  "${as_other[@]}" "$keep_logs" "$dir" >/dev/null 2>"$scratch/err" || status=$?
  chmod u+w "$dir"
  [ "$status" -ne 0 ] || fail "keep-logs succeeded in a folder it cannot write to"
  expect_contains "the error" "cannot keep $dir/teplota.txt" "$(cat "$scratch/err")"
  expect_equal "the folder" "$before" "$(inventory)"
  ;;

not-a-file)
  # A teplota.txt that is a link or a folder is no log of the service: left.
  ln -s /etc/hostname "$dir/teplota.txt"
  average 23.70 >"$dir/prumtep.txt"
  before=$(inventory)
  status=0
  "$keep_logs" "$dir" >/dev/null 2>"$scratch/err" || status=$?
  [ "$status" -ne 0 ] || fail "keep-logs succeeded on a linked teplota.txt"
  expect_contains "the error" "teplota.txt is not a regular file" "$(cat "$scratch/err")"
  expect_equal "the folder" "$before" "$(inventory)"
  ;;

power-cut-after | power-cut-between)
  # The folder on a filesystem that forgets what was never synced, the last
  # run's logs written there but never synced (a run that was killed). The
  # power is cut once keep-logs is done, before the next start, or while it
  # is about to remove the logs' old names: the disk holds the last run's
  # logs under their new names either way.
  if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
    echo "skipped: FUSE needs root and /dev/fuse"
    exit 0
  fi
  rmdir "$dir"
  if [ "$case_name" = power-cut-after ]; then mount_forgetful; else mount_forgetful --hang-at unlink; fi
  write_logs '2026-12-23 17:40:01 UTC' 023.5 024.0
  expected_kept="prumtep-20261223T174001Z.txt:$(average 023.5 | checksum_of)
teplota-20261223T174001Z.txt:$(reading 023.5 024.0 | checksum_of)"
  if [ "$case_name" = power-cut-after ]; then
    keep
    cut_power
    expect_equal "the disk after the cut" "$expected_kept" "$(inventory_of "$backing")"
  else
    "$keep_logs" "$dir" >/dev/null 2>"$scratch/err" & keeping=$!
    until grep -q '^unlink ' "$journal" 2>/dev/null; do
      kill -0 "$keeping" 2>/dev/null || fail "keep-logs ended before it removed a name: $(cat "$scratch/err")"
      sleep 0.02
    done
    cut_power
    wait "$keeping" || true
    # The old names were never synced before keep-logs synced the folder;
    # they are the same files as the new ones.
    expect_equal "the disk after the cut" "$(printf '%s\n' "$expected_kept" \
      "prumtep.txt:$(average 023.5 | checksum_of)" "teplota.txt:$(reading 023.5 024.0 | checksum_of)" | LC_ALL=C sort)" \
      "$(inventory_of "$backing" | LC_ALL=C sort)"
  fi
  ;;

*) fail "unknown case $case_name" ;;
esac
