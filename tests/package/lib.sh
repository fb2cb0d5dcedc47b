# Shared by the package tests (sourced, bash). They run as root in a mount
# namespace of their own (enter_private_mounts), so every mount they make
# goes away with them, whatever way they end.
#
#   make_test_dir NAME   a work folder TEST_DIR for one test, with ROOT
#                        naming its root, cleaned up when the test ends
#   fresh_root DIR       a new Debian 12 root at DIR/root: an overlay over
#                        the cached base (debian_root.sh), changes in DIR
#   start_as_unit ROOT   the installed node started as its systemd unit would
#                        start it (see below); sets NODE_PID and NODE_LOG
#   install_package ROOT DEB   apt installs DEB in ROOT with what it depends on
#   in_node_net CMD      runs CMD (on this machine) in the node's network
set -euo pipefail

# This folder, for the scripts that source this file.
# shellcheck disable=SC2034
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${TAVRIN_DEBIAN_CACHE:?where the cached Debian roots are, set by CTest}"
BASE_ROOT="$TAVRIN_DEBIAN_CACHE/base"
UNIT_NAME=tavrin-core.service
# The longest wait for the node's console to answer after its start.
CONSOLE_START_LIMIT=60

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Re-runs the calling script in a private mount namespace (once).
enter_private_mounts() {
  if [[ -z "${TAVRIN_PRIVATE_MOUNTS:-}" ]]; then
    export TAVRIN_PRIVATE_MOUNTS=1
    exec unshare --mount --propagation private -- "$0" "$@"
  fi
}

make_test_dir() {
  TEST_DIR=$(mktemp -d -p "${TAVRIN_PACKAGE_WORK:?}" "$1.XXXX")
  ROOT="$TEST_DIR/root"
  trap clean_test_dir EXIT
}

clean_test_dir() {
  stop_node
  umount -R "$ROOT" 2>/dev/null || true
  rm -rf "$TEST_DIR"
}

fresh_root() {
  local dir=$1
  [[ -f "$BASE_ROOT/.complete" ]] || fail "no cached Debian root at $BASE_ROOT (the package.debian_root test makes it)"
  mkdir -p "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay overlay -o "lowerdir=$BASE_ROOT,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
  mount -t proc proc "$dir/root/proc"
  cp /etc/resolv.conf "$dir/root/etc/resolv.conf"
  # What systemd writes at a machine's first boot; the node's identity
  # derives from it.
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$dir/root/etc/machine-id"
  # Packages fetched once serve every later root.
  mkdir -p "$TAVRIN_DEBIAN_CACHE/archives/partial"
  mount --bind "$TAVRIN_DEBIAN_CACHE/archives" "$dir/root/var/cache/apt/archives"
}

install_package() {
  local root=$1 deb=$2 log
  log=$(mktemp -p "${TEST_DIR:-/tmp}" apt.XXXX.log)
  cp "$deb" "$root/tmp/tavrin-core.deb"
  root_apt "$root" update
  root_apt "$root" install -y --no-install-recommends /tmp/tavrin-core.deb >"$log" 2>&1 ||
    { cat "$log" >&2; fail "apt could not install the package"; }
}

# apt in the root, from Debian's archive, quietly. The roots share one
# folder of fetched packages, which apt locks without waiting: the tests'
# apt runs take turns.
root_apt() {
  local root=$1
  shift
  DEBIAN_FRONTEND=noninteractive flock --timeout 600 "$TAVRIN_DEBIAN_CACHE/.apt-lock" \
    chroot "$root" apt-get -qq -o=Dpkg::Use-Pty=0 "$@"
}

# The value of a unit setting (the last one wins), with the specifiers
# the unit uses expanded; every value when "all" follows.
unit_setting() {
  local unit_file=$1 key=$2
  local values
  values=$(sed -n "s/^$key=//p" "$unit_file" | sed 's|%S|/var/lib|g')
  if [[ "${3:-}" == all ]]; then printf '%s\n' "$values"; else printf '%s\n' "$values" | tail -n1; fi
}

# systemd starts the node from the unit; here it is not PID 1, so this does
# what the unit asks with the tools at hand, reading the installed unit:
#
#   DynamicUser        a user id from systemd's dynamic range (61184-65519),
#                      no supplementary groups; the state directory in
#                      /var/lib/private/<name> (0700, root's), linked from
#                      /var/lib/<name>, and in the node's own mounts a 0755
#                      tmpfs over /var/lib/private holding only that one
#                      directory, as systemd arranges it
#   StateDirectory     created, owned by that user, with StateDirectoryMode
#   WorkingDirectory, UMask, LimitNOFILE, the environment systemd gives a
#                      dynamic user (PATH, HOME=/, USER, LOGNAME, SHELL)
#   ExecStartPre, ExecStart   run in turn, each as that user
#   NoNewPrivileges, CapabilityBoundingSet=, AmbientCapabilities=
#                      setpriv: no new privileges, empty bounding,
#                      inheritable and ambient sets
#   ProtectSystem=strict   the whole root read-only but the state directory
#   PrivateTmp         fresh tmpfs on /tmp and /var/tmp
#   ProtectHome        an empty read-only tmpfs over /home and /root
#
# Not emulated: the system-call filter (system_calls.sh traces the node and
# checks every call it makes against the unit's filter), the address
# families, PrivateDevices, PrivateUsers, the Protect* settings of the
# kernel and /proc, MemoryDenyWriteExecute. The node runs in a network
# namespace of its own with loopback up, so the test reaches nothing else.
#
# With TRACE_DIR set, each command runs under the root's strace -f -c (as
# the unit's user, so only the command's own calls are counted, not those
# of the tools that set it up), its system call summary written to
# TRACE_DIR/<n>.
DYNAMIC_UID=61873
start_as_unit() {
  local root=$1
  local unit_file="$root/usr/lib/systemd/system/$UNIT_NAME"
  [[ -f "$unit_file" ]] || fail "no unit at /usr/lib/systemd/system/$UNIT_NAME in the root"
  [[ $(unit_setting "$unit_file" DynamicUser) == yes ]] || fail "the emulation expects DynamicUser=yes"
  local state_name state_mode workdir umask nofile
  state_name=$(unit_setting "$unit_file" StateDirectory)
  state_mode=$(unit_setting "$unit_file" StateDirectoryMode)
  workdir=$(unit_setting "$unit_file" WorkingDirectory)
  umask=$(unit_setting "$unit_file" UMask)
  nofile=$(unit_setting "$unit_file" LimitNOFILE)
  [[ $(unit_setting "$unit_file" ProtectSystem) == strict ]] || fail "the emulation expects ProtectSystem=strict"

  local private="$root/var/lib/private"
  mkdir -p "$private/$state_name"
  chmod 0700 "$private"
  chown "$DYNAMIC_UID:$DYNAMIC_UID" "$private/$state_name"
  chmod "${state_mode:-0755}" "$private/$state_name"
  ln -sfnT "private/$state_name" "$root/var/lib/$state_name"

  local commands=() line
  while IFS= read -r line; do [[ -n "$line" ]] && commands+=("$line"); done \
    < <(unit_setting "$unit_file" ExecStartPre all; unit_setting "$unit_file" ExecStart)
  local script n=0
  script="set -e
mount --rbind '$root' '$root'
mount -o remount,bind,ro '$root'
mount --bind '$private/$state_name' '$root/run'
mount -t tmpfs -o mode=0755 tmpfs '$private'
mkdir '$private/$state_name'
mount --move '$root/run' '$private/$state_name'
mount -o remount,bind,rw '$private/$state_name'
for d in tmp var/tmp; do mount -t tmpfs -o mode=1777 tmpfs \"$root/\$d\"; done
for d in home root; do mount -t tmpfs -o ro,mode=0755 tmpfs \"$root/\$d\"; done
ip link set lo up
${TRACE_DIR:+mount --bind '$TRACE_DIR' '$root/mnt'}
umask ${umask:-0022}"
  for line in "${commands[@]}"; do
    [[ "$line" == /* ]] || fail "the emulation runs plain commands, not: $line"
    local run=(prlimit "--nofile=$nofile:$nofile" chroot "$root"
      /usr/bin/env -i -C "$workdir" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
      HOME=/ USER="${state_name}" LOGNAME="${state_name}" SHELL=/usr/sbin/nologin
      setpriv --reuid="$DYNAMIC_UID" --regid="$DYNAMIC_UID" --clear-groups --no-new-privs
      --bounding-set=-all --inh-caps=-all --ambient-caps=-all)
    if [[ -n "${TRACE_DIR:-}" ]]; then run+=(/usr/bin/strace -f -c -U name -o "/mnt/$n"); fi
    n=$((n + 1))
    # shellcheck disable=SC2206  # a unit's command line splits on spaces
    local words=($line)
    if ((n == ${#commands[@]})); then
      script+=$'\n'"exec $(printf '%q ' "${run[@]}" "${words[@]}")"
    else
      script+=$'\n'"$(printf '%q ' "${run[@]}" "${words[@]}")"
    fi
  done
  NODE_LOG=$(mktemp -p "${TEST_DIR:-/tmp}" node.XXXX.log)
  unshare --mount --propagation private --net -- bash -c "$script" >"$NODE_LOG" 2>&1 &
  NODE_PID=$!
  local deadline=$((SECONDS + CONSOLE_START_LIMIT))
  until in_node_net curl -sk --max-time 2 -o /dev/null https://127.0.0.1:3000/ping 2>/dev/null; do
    kill -0 "$NODE_PID" 2>/dev/null || { cat "$NODE_LOG" >&2; fail "the node ended before its console answered"; }
    ((SECONDS < deadline)) || { cat "$NODE_LOG" >&2; fail "no console after ${CONSOLE_START_LIMIT}s"; }
    sleep 0.2
  done
}

# Until the node's unshare has run, its process is still in this network,
# where port 3000 may be someone else's: never ask there.
in_node_net() {
  [[ $(readlink "/proc/$NODE_PID/ns/net") != $(readlink /proc/self/ns/net) ]] || return 1
  nsenter --target "$NODE_PID" --net -- "$@"
}

# The node's own process: the last of the chain of commands the unit runs
# (with strace in between, its child).
node_process() {
  local pid=$NODE_PID child
  while child=$(pgrep -P "$pid" | head -n1) && [[ -n "$child" ]]; do pid=$child; done
  echo "$pid"
}

stop_node() {
  [[ -n "${NODE_PID:-}" ]] || return 0
  kill -TERM "$(node_process)" 2>/dev/null || true
  wait "$NODE_PID" 2>/dev/null || true
  NODE_PID=
}

console() {
  in_node_net curl -sk --max-time 10 "$@"
}
