# Shared by the packaging tests: failing with a reason, comparing, a scratch
# folder of the test's own that goes at exit.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect_equal() {  # what, expected, actual
  [ "$2" = "$3" ] || fail "$1: expected
$2
but got
$3"
}

expect_contains() {  # what, needle, haystack
  case $3 in
    *"$2"*) ;;
    *) fail "$1: no \"$2\" in
$3" ;;
  esac
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/teplota-packaging.XXXXXX")
chmod 755 "$scratch"
trap 'rm -rf -- "$scratch"' EXIT

# Every file and link below DIR, one a line, as paths from DIR, sorted.
files_below() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
}

# The host's systemd units, which systemd-analyze verify needs for the
# targets every service depends on.
host_unit_dir() {
  local dir
  for dir in /usr/lib/systemd/system /lib/systemd/system; do
    [ -e "$dir/sysinit.target" ] && { echo "$dir"; return; }
  done
  fail "no systemd units on this machine (package systemd)"
}

# systemd-analyze verify of one instance; any message at all fails.
verify_unit() {  # instance, systemd-analyze options...
  local instance=$1 output
  shift
  output=$(systemd-analyze verify "$@" "$instance" 2>&1) || fail "systemd-analyze verify $instance: $output"
  [ -z "$output" ] || fail "systemd-analyze verify $instance warns: $output"
}
