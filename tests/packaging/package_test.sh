#!/usr/bin/env bash
# The Debian package that `make package` builds, looked into and unpacked.
# usage: package_test.sh CASE PACKAGE_DIR VERSION
#   contents  the files, their modes and owners, the control fields
#   programs  the packaged programs run from the unpacked tree
#   unit      the packaged unit verified by systemd-analyze in the unpacked tree
#   lintian   Debian's package checker finds no error
. "$(dirname "$0")/lib.sh"
case_name=$1 package_dir=$2 version=$3
package=$(echo "$package_dir"/*.deb)
[ -f "$package" ] || fail "no package in $package_dir"

expected_files="-rwxr-xr-x root/root usr/bin/teplota
-rwxr-xr-x root/root usr/bin/teplota-plot
-rwxr-xr-x root/root usr/bin/thermosim
-rw-r--r-- root/root usr/lib/systemd/system/teplota@.service
-rwxr-xr-x root/root usr/libexec/teplota/keep-logs
-rw-r--r-- root/root usr/share/doc/teplota/README.md
-rw-r--r-- root/root usr/share/doc/teplota/changelog.gz
-rw-r--r-- root/root usr/share/doc/teplota/copyright
-rw-r--r-- root/root usr/share/doc/teplota/docs/teplota-plot.png
-rw-r--r-- root/root usr/share/doc/teplota/examples/70-teplota.rules
-rw-r--r-- root/root usr/share/doc/teplota/examples/teplota@.service.d/mqtt.conf
-rw-r--r-- root/root usr/share/man/man1/teplota-plot.1.gz
-rw-r--r-- root/root usr/share/man/man1/teplota.1.gz
-rw-r--r-- root/root usr/share/man/man1/thermosim.1.gz"

unpacked=$scratch/root
unpack() {
  dpkg-deb -x "$package" "$unpacked" || fail "dpkg-deb -x $package"
}

case $case_name in
contents)
  listing=$(dpkg-deb -c "$package") || fail "dpkg-deb -c $package"
  files=$(echo "$listing" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $1, $2, $6 }' | LC_ALL=C sort -k3)
  expect_equal "files in the package" "$expected_files" "$files"
  directories=$(echo "$listing" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
  expect_equal "directories not 0755 root/root" "" "$directories"

  expect_equal "Package" teplota "$(dpkg-deb -f "$package" Package)"
  expect_equal "Version" "$version" "$(dpkg-deb -f "$package" Version)"
  expect_equal "Architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$package" Architecture)"
  expect_equal "file name" "teplota_${version}_$(dpkg --print-architecture).deb" "$(basename "$package")"
  # Worked out by dpkg-shlibdeps from the programs' libraries, with versions.
  depends=$(dpkg-deb -f "$package" Depends)
  for library in libc6 libstdc++6 libtinfo6 libcairo2 libssl3; do
    expect_contains "Depends" "$library (>= " "$depends"
  done
  # and what no library shows: the font of teplota-plot's text.
  expect_contains "Depends" "fonts-dejavu-core" "$depends"
  # Every picture the packaged README shows is packaged beside it.
  for picture in $(grep -o '](docs/[^)]*\.png)' "$(dirname "$0")/../../README.md" | sed 's/^](//; s/)$//'); do
    expect_contains "files in the package" "usr/share/doc/teplota/$picture" "$files"
  done
  maintainer=$(dpkg-deb -f "$package" Maintainer)
  [[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not \"Name <address>\": $maintainer"
  [ -n "$(dpkg-deb -f "$package" Description)" ] || fail "no Description"

  # The changelog's newest entry is the package's version, and the
  # copyright file is in the machine-readable format.
  unpack
  changelog=$(dpkg-parsechangelog -l "$unpacked/usr/share/doc/teplota/changelog.gz" 2>&1) ||
    fail "the packaged changelog does not parse: $changelog"
  expect_contains "the packaged changelog" "
Version: $version
" "$changelog"
  expect_equal "the copyright file's Format" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(head -n 1 "$unpacked/usr/share/doc/teplota/copyright")"

  control=$scratch/control
  dpkg-deb -e "$package" "$control"
  for script in postinst postrm; do
    [ -x "$control/$script" ] || fail "$script is not in the package or not executable"
    sh -n "$control/$script" || fail "$script is not a valid shell script"
  done
  ;;

programs)
  unpack
  for program in teplota thermosim teplota-plot; do
    missing=$(ldd "$unpacked/usr/bin/$program" | grep 'not found' || true)
    expect_equal "libraries of $program not found" "" "$missing"
  done

  for program in teplota thermosim teplota-plot; do
    answer=$("$unpacked/usr/bin/$program" --version) || fail "$program --version ended with $?"
    expect_equal "$program --version" "$program $version" "$answer"
    answer=$("$unpacked/usr/bin/$program" --help) || fail "$program --help ended with $?"
    expect_contains "$program --help" "usage: $program" "$answer"
  done

  # teplota with no device behind port 1, without a terminal, as a service
  # runs it: the installation fails, its plain lines say why, and the logs,
  # missing before, are still missing.
  run=$scratch/run
  mkdir "$run"
  status=0
  output=$(cd "$run" && TEPLOTA_COM1=none setsid "$unpacked/usr/bin/teplota" </dev/null 2>/dev/null) || status=$?
  expect_equal "teplota's exit code with no device" 1 "$status"
  expect_equal "teplota's lines with no device" "Cteni ze serioveho portu
Port: 1 Nastavena rychlost: 19200
Stiskem Alt-X ukoncite program
Zadny hardware na portu 1" "$output"
  for log in teplota.txt prumtep.txt; do
    [ ! -e "$run/$log" ] || fail "$log was left behind by a start that failed"
  done

  # The packaged keep-logs keeps a run's logs.
  printf 'Namerena teplota je :023.5 st.Celsia\r\n' >"$run/teplota.txt"
  : >"$run/prumtep.txt"
  "$unpacked/usr/libexec/teplota/keep-logs" "$run" >/dev/null || fail "keep-logs ended with $?"
  [ ! -e "$run/teplota.txt" ] || fail "keep-logs left teplota.txt in place"
  expect_equal "kept logs" "prumtep-X.txt
teplota-X.txt" "$(files_below "$run" | sed 's/-[0-9]\{8\}T[0-9]\{6\}Z\./-X./')"
  ;;

unit)
  unpack
  unit=$unpacked/usr/lib/systemd/system/teplota@.service
  expect_equal "ExecStart" "ExecStart=/usr/bin/teplota" "$(grep '^ExecStart=' "$unit")"
  expect_equal "ExecStartPre" "ExecStartPre=/usr/libexec/teplota/keep-logs" "$(grep '^ExecStartPre=' "$unit")"
  expect_equal "WantedBy" "" "$(grep '^WantedBy=' "$unit" || true)"
  # Verified inside the unpacked tree, so the programs it names are the
  # packaged ones and its man page the packaged one.
  cp -an "$(host_unit_dir)/." "$unpacked/usr/lib/systemd/system/"
  for instance in 'teplota@ttyUSB0.service' "teplota@$(systemd-escape serial/by-id/usb-Maker_Adapter_0001-if00-port0).service"; do
    MANPATH=$unpacked/usr/share/man verify_unit "$instance" --root="$unpacked"
  done
  # With the example MQTT drop-in where its comment says to put it.
  mkdir -p "$unpacked/etc/systemd/system"
  cp -r "$unpacked/usr/share/doc/teplota/examples/teplota@.service.d" "$unpacked/etc/systemd/system/"
  MANPATH=$unpacked/usr/share/man verify_unit 'teplota@ttyUSB0.service' --root="$unpacked"
  shown=$(SYSTEMD_LOG_LEVEL=err systemd-analyze cat-config --root="$unpacked" systemd/system/teplota@.service.d/mqtt.conf 2>&1) ||
    fail "the MQTT drop-in is not where systemd looks: $shown"
  expect_contains "the MQTT drop-in" "LoadCredential=mqtt-password:" "$shown"
  ;;

lintian)
  # Errors fail the test; what else lintian says is shown in its output.
  status=0
  report=$(lintian --fail-on error --tag-display-limit 0 "$package" 2>&1) || status=$?
  printf '%s\n' "$report"
  errors=$(printf '%s\n' "$report" | grep '^E: ' || true)
  expect_equal "lintian's errors" "" "$errors"
  expect_equal "lintian's exit code" 0 "$status"
  ;;

*) fail "unknown case $case_name" ;;
esac
