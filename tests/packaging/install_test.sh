#!/usr/bin/env bash
# `cmake --install` of the build tree.
# usage: install_test.sh CASE BUILD_DIR [PACKAGE_DIR]
#   same-set  installs exactly the files the package holds
#   unit      the installed unit names the installed programs and verifies
#   destdir   a staged install (DESTDIR) names the final paths, not the stage
#   home      a prefix in a home folder gets everything but the unit, and says so
. "$(dirname "$0")/lib.sh"
case_name=$1 build=$2

install_into() {  # prefix, with DESTDIR as the caller sets it
  local log=$scratch/install.log
  cmake --install "$build" --prefix "$1" >"$log" 2>&1 || fail "cmake --install --prefix $1: $(cat "$log")"
}

case $case_name in
same-set)
  package=$(echo "$3"/*.deb)
  [ -f "$package" ] || fail "no package in $3"
  install_into "$scratch/usr"
  packaged=$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' | LC_ALL=C sort)
  expect_equal "files installed against files packaged" "$packaged" "$(files_below "$scratch/usr")"
  ;;

unit)
  prefix=$scratch/usr
  install_into "$prefix"
  unit=$prefix/lib/systemd/system/teplota@.service
  expect_equal "ExecStart" "ExecStart=$prefix/bin/teplota" "$(grep '^ExecStart=' "$unit")"
  expect_equal "ExecStartPre" "ExecStartPre=$prefix/libexec/teplota/keep-logs" "$(grep '^ExecStartPre=' "$unit")"
  # The test's own unit path first; the host's units for the targets that
  # every service needs (the empty entry).
  for instance in 'teplota@ttyS0.service' "teplota@$(systemd-escape serial/by-id/usb-Maker_Adapter_0001-if00-port0).service"; do
    SYSTEMD_UNIT_PATH=$prefix/lib/systemd/system: MANPATH=$prefix/share/man verify_unit "$instance"
  done
  # With the drop-in that the man page gives for a CSV log.
  mkdir "$unit.d"
  printf '[Service]\nEnvironment=TEPLOTA_CSV=teplota.csv\n' >"$unit.d/csv.conf"
  SYSTEMD_UNIT_PATH=$prefix/lib/systemd/system: MANPATH=$prefix/share/man verify_unit teplota@ttyS0.service
  ;;

destdir)
  DESTDIR=$scratch/stage install_into /opt/teplota
  unit=$scratch/stage/opt/teplota/lib/systemd/system/teplota@.service
  [ -f "$unit" ] || fail "no unit at $unit"
  expect_equal "ExecStart" "ExecStart=/opt/teplota/bin/teplota" "$(grep '^ExecStart=' "$unit")"
  [ -x "$scratch/stage/opt/teplota/bin/teplota" ] || fail "teplota not staged"
  ;;

home)
  # The unit's ProtectHome=yes hides these folders from the service, and
  # the installing user's home is one wherever it lies; staged, so that
  # nothing lands in the machine's own home folders.
  home=$scratch/home
  mkdir "$home"
  for prefix in /home/ann/.local /root/.local /run/user/1000/local "$home/.local" "$home"; do
    stage=$scratch/stage
    rm -rf -- "$stage"
    HOME=$home DESTDIR=$stage install_into "$prefix"
    expect_equal "units installed for $prefix" "" "$(find "$stage" -name '*.service')"
    [ -x "$stage$prefix/bin/teplota" ] || fail "teplota not installed for $prefix"
    [ -x "$stage$prefix/libexec/teplota/keep-logs" ] || fail "keep-logs not installed for $prefix"
    expect_contains "what cmake --install says for $prefix" "No systemd unit for the prefix $prefix" "$(cat "$scratch/install.log")"
  done
  # Not in a home folder, though a home's name begins the same: the unit.
  for prefix in /usr/local /opt/teplota /homeless "$home-other"; do
    stage=$scratch/stage
    rm -rf -- "$stage"
    HOME=$home DESTDIR=$stage install_into "$prefix"
    [ -f "$stage$prefix/lib/systemd/system/teplota@.service" ] || fail "no unit for $prefix"
    expect_equal "ExecStart for $prefix" "ExecStart=$prefix/bin/teplota" "$(grep '^ExecStart=' "$stage$prefix/lib/systemd/system/teplota@.service")"
  done
  ;;

*) fail "unknown case $case_name" ;;
esac
