#!/usr/bin/env bash
# Every system call the unit's commands make (the node's start-up, and each
# console route: pages, unlock, chat, an upload, the vault, a download, the
# status) is one its SystemCallFilter allows. A call outside it would fail
# with EPERM under systemd (SystemCallErrorNumber), which the emulation of
# the unit cannot show, so the node runs under strace and its calls are
# checked against the filter as systemd-analyze expands it.
#
#   system_calls_test.sh DEB
source "$(dirname "$0")/lib.sh"
enter_private_mounts "$@"
deb=$(realpath "${1:?usage: $0 package.deb}")

make_test_dir syscalls
root=$ROOT

fresh_root "$TEST_DIR"
install_package "$root" "$deb"
root_apt "$root" install -y --no-install-recommends strace >/dev/null
unit="$root/usr/lib/systemd/system/$UNIT_NAME"

# The allowed set: the first entry is an allow list; each later entry adds
# to it, or with ~ takes away, as systemd applies them in order.
expand() {
  local entry
  for entry in "$@"; do
    if [[ $entry == @* ]]; then
      # shellcheck disable=SC2046
      expand $(systemd-analyze syscall-filter "$entry" | tail -n +2 | sed -e 's/^ *//' -e '/^#/d' -e '/^$/d')
    else
      echo "$entry"
    fi
  done
}
declare -A allowed=()
first=1
while IFS= read -r line; do
  # shellcheck disable=SC2086
  if [[ $line == ~* ]]; then
    ((first == 0)) || fail "the check expects the filter to start with an allow list"
    for call in $(expand ${line#\~}); do unset "allowed[$call]"; done
  else
    for call in $(expand $line); do allowed[$call]=1; done
  fi
  first=0
done < <(unit_setting "$unit" SystemCallFilter all)
((${#allowed[@]} > 100)) || fail "the filter allows only ${#allowed[@]} calls: not expanded?"

mkdir -m 0777 "$TEST_DIR/trace"
TRACE_DIR="$TEST_DIR/trace" start_as_unit "$root"
url=https://127.0.0.1:3000
for path in / /app /static/dist/app.js /vault /api/status; do
  console -o /dev/null "$url$path"
done
console -o /dev/null -H 'Content-Type: application/json' \
  --data '{"password":"correct horse","hardware_id":"machine-0001"}' "$url/api/unlock"
console -o /dev/null "$url/send?msg=hello"
head -c 100000 /dev/urandom >"$TEST_DIR/slice"
console -o /dev/null --data-binary "@$TEST_DIR/slice" "$url/send_slice?name=a.bin"
console -o /dev/null "$url/check_progress?name=a.bin"
console -o /dev/null "$url/get_file/a.bin"
console -o /dev/null "$url/delete?name=a.bin"
[[ $(console "$url/ping") == pong ]] || fail "the traced node stopped answering"
stop_node

used=$(cat "$TEST_DIR"/trace/* | awk 'NF == 1 && $1 ~ /^[a-z_0-9]+$/ && $1 != "syscall" && $1 != "total" { print $1 }' | sort -u)
[[ $(echo "$used" | wc -l) -gt 30 ]] || { cat "$TEST_DIR"/trace/* >&2; fail "the trace holds too few calls"; }
outside=()
for call in $used; do [[ -n "${allowed[$call]:-}" ]] || outside+=("$call"); done
echo "$(echo "$used" | wc -l) distinct system calls, checked against ${#allowed[@]} allowed:" $used
((${#outside[@]} == 0)) || fail "calls outside the filter: ${outside[*]}"
