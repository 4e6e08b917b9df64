# A real systemd for the service tests, sourced after lib.sh. systemd-nspawn
# boots this machine's own /usr, read-only, over a fresh tmpfs root
# (--volatile=yes): the container has its own /etc, /var, /run, /tmp, /dev
# and ptys, all gone when it ends, and shares the machine's network. A tree
# laid over its /usr (the unpacked package) brings the programs and the
# unit. The machine's own root is never booted and nothing on it changes.
#
#   container_boot USR_TREE   boots a container of the test's own
#   inside COMMAND...         runs a command in it, as root
# The container is powered off when the test ends, and killed if it does
# not go.

container_name=""
container_waiter=""  # timeout, the test's child, which runs systemd-nspawn
container_nspawn=""  # systemd-nspawn
container_init=""    # the container's systemd, by its process id here
container_log=$scratch/container.log

# The longest a container lives, below the tests' time limit, so that one
# outlives no test, even a test that was killed: after it, systemd-nspawn
# is told to end the container.
container_lifetime=110

container_cgroups=()  # the control groups of the test's own that hold it

# systemd-nspawn --keep-unit makes the container's control groups below its
# own, so every container gets a group of its own first: in a shared one,
# one container's systemd would stop and remove the other's services. The
# groups are made in the unified hierarchy and in systemd's named one of a
# machine that mounts both.
own_cgroups() {  # name: makes the groups, left in container_cgroups
  local line hierarchy path mount
  while IFS=: read -r _ hierarchy path; do
    case $hierarchy in
      "") mount=/sys/fs/cgroup
        [ "$(stat -f -c %T $mount)" = cgroup2fs ] || mount=/sys/fs/cgroup/unified ;;
      name=systemd) mount=/sys/fs/cgroup/systemd ;;
      *) continue ;;
    esac
    [ -e "$mount/cgroup.procs" ] || continue
    mkdir "$mount${path%/}/$1" || fail "cannot make the control group $mount${path%/}/$1"
    container_cgroups+=("$mount${path%/}/$1")
  done </proc/self/cgroup
}

# Removes the groups, deepest first, once nothing runs in them.
remove_cgroups() {
  local group
  for group in "${container_cgroups[@]}"; do
    find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  container_cgroups=()
}

container_stop() {
  [ -n "$container_waiter" ] || { remove_cgroups; return 0; }
  if [ -n "$container_init" ]; then
    inside systemctl poweroff --no-block >/dev/null 2>&1 || true
  fi
  local tries=300
  while kill -0 "$container_waiter" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  if kill -0 "$container_waiter" 2>/dev/null; then
    echo "the container $container_name did not power off; killed" >&2
    # Its systemd first: the container lives as long as its first process,
    # not as long as systemd-nspawn.
    local pid
    for pid in $container_init $container_nspawn $container_waiter; do
      kill -KILL "$pid" 2>/dev/null || true
    done
  fi
  wait "$container_waiter" 2>/dev/null || true
  container_waiter="" container_nspawn="" container_init=""
  remove_cgroups
  # systemd-nspawn leaves its mount propagation folder when /run is no
  # tmpfs; the name is this test's own.
  rm -rf -- "/run/systemd/nspawn/propagate/$container_name"
}
trap 'container_stop; rm -rf -- "$scratch"' EXIT
# A test stopped by a signal ends through the exit trap too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

container_boot() {  # tree laid over /usr
  local tree=$1
  [ "$(id -u)" -eq 0 ] || fail "the service tests boot systemd in a container (systemd-nspawn), which needs root"
  command -v systemd-nspawn >/dev/null ||
    fail "systemd-nspawn is missing (package systemd-container; tools/ensure-deps installs it)"
  [ -d "$tree/usr" ] || fail "no usr folder in $tree"

  # A machine name of this test alone, so that tests at once do not meet.
  container_name=teplota-test-$$-$RANDOM
  own_cgroups "$container_name"
  # --register=no and --keep-unit: no machined and no system bus needed on
  # this machine. The arguments after the options are the kernel command
  # line of the container's systemd: no first-boot questions, and no more
  # than the system's set-up (the journal, users, tmpfiles), none of the
  # services, sockets or timers installed on the machine, which share its
  # network. The container has the unified control group hierarchy,
  # whatever this machine mounts.
  (
    for group in "${container_cgroups[@]}"; do
      echo "$BASHPID" >"$group/cgroup.procs" || { echo "cannot enter the control group $group"; exit 1; }
    done
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec timeout -k 10 "$container_lifetime" systemd-nspawn \
      --directory=/ --volatile=yes --boot --machine="$container_name" \
      --register=no --keep-unit --link-journal=no --console=read-only \
      --overlay-ro="/usr:$tree/usr:/usr" \
      -- systemd.firstboot=off systemd.unit=sysinit.target
  ) </dev/null >"$container_log" 2>&1 &
  container_waiter=$!

  # timeout's child is systemd-nspawn, and systemd-nspawn's the container's
  # systemd.
  local tries=200
  until [ -n "$container_init" ]; do
    [ -n "$container_nspawn" ] || container_nspawn=$(pgrep -P "$container_waiter" -x systemd-nspawn || true)
    [ -z "$container_nspawn" ] || container_init=$(pgrep -P "$container_nspawn" -x systemd || true)
    if ! kill -0 "$container_waiter" 2>/dev/null; then
      wait "$container_waiter" 2>/dev/null || true
      container_waiter=""
      fail "systemd-nspawn could not boot a container on this machine: $(cat "$container_log")"
    fi
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "no systemd came up in the container: $(cat "$container_log")"
    sleep 0.05
  done

  local state
  tries=100
  until state=$(inside systemctl is-system-running --wait 2>&1); [ "$state" = running ]; do
    case $state in
      degraded)
        fail "the container came up with failed units: $(inside systemctl --failed --no-legend 2>&1)
$(inside journalctl -b --no-pager -p info -n 40 2>&1)" ;;
    esac
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "the container's systemd is \"$state\": $(cat "$container_log")"
    sleep 0.1
  done
}

# A clean environment: nothing of the test's own reaches the container.
inside() {
  nsenter --target "$container_init" --all -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# A TCP port of 127.0.0.1 for a server in the container, which shares the
# machine's network: held by a socket bound to it that never listens, with
# SO_REUSEADDR, so that the kernel gives it to nobody else (no other test's
# server, no connection's own end) while the server, which binds with
# SO_REUSEADDR too, listens on it. The holder ends with this test.
port_holders=()
hold_port() {  # variable for the port
  local file=$scratch/port.${#port_holders[@]}
  python3 - "$$" "$file" <<'EOF' &
import ctypes, os, signal, socket, sys
# Gone with the test, however the test ends.
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv[1]):
    sys.exit(1)
held = socket.socket()
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
held.bind(("127.0.0.1", 0))
with open(sys.argv[2] + ".new", "w") as out:
    print(held.getsockname()[1], file=out)
os.rename(sys.argv[2] + ".new", sys.argv[2])
signal.pause()
EOF
  port_holders+=($!)
  local tries=200
  until [ -s "$file" ]; do
    kill -0 "${port_holders[-1]}" 2>/dev/null || fail "cannot hold a port of 127.0.0.1"
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "no port held in 10 s"
    sleep 0.05
  done
  printf -v "$1" '%s' "$(cat "$file")"
}
release_ports() {
  local pid
  for pid in "${port_holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${port_holders[@]}"; do wait "$pid" 2>/dev/null || true; done
  port_holders=()
}
