#!/usr/bin/env bash
# Hostile clients against our console and against nginx, side by side in one
# run on loopback, each row against a freshly started server (so every row
# starts from an idle process):
#
#   h1-announced-body    400 HTTP/1.1 connections announce a 2 MiB upload, send 2 bytes
#   h2-unread-retrieval  one HTTP/2 connection, 4 streams of the 256 MiB file, never read
#   h2-reset-retrievals  60 HTTP/2 retrievals of a 32 MiB file, each reset at once
#   h1-slow-reader       one HTTP/1.1 retrieval of the 256 MiB file read at 100 KB/s
#   h2-partial-bodies    4 HTTP/2 connections x 100 streams, 1.9 MB of a declared 2 MiB body
#   idle-connections     idle TCP, and idle TLS before/after a request (HTTP/1.1, HTTP/2)
#   slowloris            500 HTTP/1.1 request heads at 1 byte/s
#   fd-exhaustion        1,100 idle TLS connections, the server allowed 1,024 open files
#   oversized-body       HTTP/1.1 bodies over 2,097,152 bytes (upload, unlock; fixed, chunked)
#   disk-full            an upload into a full store (an 8 MiB tmpfs), then space freed and
#                        the failed slice retried: does the file still open?
#   status-flood         with 300 js-libp2p peers connected, 4 HTTP/2 connections x 50
#                        streams asking /api/status for 20 s (nginx: a static file of the
#                        answer's size, 72 KB)
#   unlock-storm         200 unlocks 8 at a time (nginx: 8 clients posting 2 KiB bodies)
#
# Each row prints, per server: RSS (MiB) and open files (/proc/<pid>/fd;
# nginx: master and workers summed) before, at the peak during the attack,
# at the end of the hold (the attack has stopped sending and keeps its
# connections) and 3 s after the client closed them; /ping latency (p50, p90,
# max, each ping a fresh TLS connection every 50 ms, timed from the connect)
# while the attack runs; the server's CPU time; and when the server closed
# the attacking connections, or that they were still open after HOLD s.
# bench/hostile/attack.mjs says how each row is made and measured.
#
# nginx has its documented defaults written out (the time limits our console
# follows), a WebDAV PUT location with client_max_body_size 2m standing for
# uploads, static files for retrievals, and /ping as `return 200`.
#
# SOAK=<seconds> runs the soak instead of the rows: our node under a mixed
# normal load (pings, vault listings, uploads of slices with the file
# retrieved and compared, retrievals of the 32 MiB file) with hostile clients
# mixed in (slowloris, idle, partial bodies, unread retrievals, resets,
# oversized bodies), sampling RSS and open files every SOAK_SAMPLE seconds
# (bench/hostile/soak.mjs).
#
# Usage: bench/hostile_console.sh [tavrin_core binary]
#   Without an argument, build/release/tavrin_core (built as Release if missing).
#   Run as root in a network namespace of its own:
#     unshare -n sh -c 'ip link set lo up && bench/hostile_console.sh <binary>'
#   It makes a mount namespace of its own for the disk-full row's tmpfs.
# Environment: HOLD seconds a row keeps its connections after it stops sending
# (default 20; 90 lets the 60 s and 75 s limits act), ONLY (a regular
# expression over row names, e.g. ONLY='slowloris|idle'), SOAK (seconds,
# default 0: no soak), SOAK_SAMPLE (seconds between samples, default 5),
# NGINX_PORT (default 3443).
# Needs: nginx (nginx-light), curl, openssl, argon2, node, ss, unshare, mount.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOLD=${HOLD:-20}
ONLY=${ONLY:-.}
SOAK=${SOAK:-0}
SOAK_SAMPLE=${SOAK_SAMPLE:-5}
NGINX_PORT=${NGINX_PORT:-3443}
OUR_PORT=3000

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
require_tools nginx curl openssl ss argon2 node unshare mount umount

[[ $(id -u) == 0 ]] || { echo "run as root (it mounts a tmpfs and sets open-file limits)" >&2; exit 2; }
# A mount namespace of our own: the tmpfs goes away with the run.
if [[ -z ${HOSTILE_MOUNT_NS:-} ]]; then
  HOSTILE_MOUNT_NS=1 exec unshare -m --propagation private "$ROOT/bench/hostile_console.sh" "$@"
fi

BINARY=$(release_binary "${1:-}")
# The attacks hold more than a thousand connections.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(( $(ulimit -n) >= 4096 )) || { echo "open-file limit $(ulimit -n) is too low" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/hostile-console.XXXXXX")
OUR_PID=
NGINX_PID=
cleanup() {
  [[ -n $OUR_PID ]] && kill "$OUR_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  umount "$WORK/fullrun/downloads" 2>/dev/null || true
  umount "$WORK/nginxfull" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- files: the web folder, the vault, nginx's prefix -------------------------
PASSWORD=bench-password
HARDWARE_ID=bench-hardware-id-0001
mkdir -p "$WORK/run/downloads" "$WORK/fullrun/downloads" "$WORK/nginxfull" "$WORK/web/pages" \
  "$WORK/nginx/tmp" "$WORK/nginx/dav" "$WORK/clear"
echo '<h1>index</h1>' >"$WORK/web/index.html"
echo '<h1>app</h1>' >"$WORK/web/pages/app.html"
head -c $((256 << 20)) /dev/urandom >"$WORK/web/big.bin"
head -c $((32 << 20)) /dev/urandom >"$WORK/web/mid.bin"
head -c $((6 << 20)) /dev/urandom >"$WORK/clear/full.bin"
head -c $((4 << 20)) /dev/urandom >"$WORK/clear/soak.bin"
# nginx's stand-in for the status answer at 300 peers (72 KB of JSON).
head -c 54000 /dev/urandom | base64 -w0 | sed 's/.*/{"x":"&"}/' >"$WORK/web/status.json"
KEY_HEX=$(master_key_hex "$PASSWORD" "$HARDWARE_ID")
seal_file "$KEY_HEX" "$WORK/web/big.bin" "$WORK/run/downloads/big.bin"
seal_file "$KEY_HEX" "$WORK/web/mid.bin" "$WORK/run/downloads/mid.bin"
seal_file "$KEY_HEX" "$WORK/clear/full.bin" "$WORK/clear/full.sealed"
seal_file "$KEY_HEX" "$WORK/clear/soak.bin" "$WORK/clear/soak.sealed"
nginx_certificate "$WORK/nginx"
# nginx's workers drop root privileges.
chmod -R a+rX "$WORK"
chmod a+rwx "$WORK/nginx/tmp" "$WORK/nginx/dav"

# nginx's configuration for a row: $1 worker_processes, $2 worker_connections,
# $3 worker_rlimit_nofile (empty: inherited), $4 the WebDAV folder, $5 its
# body temporary folder. worker_connections is 1024 rather than its default
# 512, so that 500 slowloris heads fit in one worker however they are
# shared out; the fd-exhaustion row gives one worker the same 1,024 open
# files as our node.
nginx_conf() {
  nginx_conf_head "$WORK/nginx" "$1" "$2" "$3" "$5"
  cat <<EOF
  types { text/html html; application/octet-stream bin; }
  # nginx's documented defaults, written out.
  client_header_timeout 60s;
  client_body_timeout 60s;
  keepalive_timeout 75s;
  keepalive_requests 1000;
  send_timeout 60s;
  lingering_close on;
  lingering_time 30s;
  lingering_timeout 5s;
  reset_timedout_connection off;
  client_max_body_size 1m;
  client_body_buffer_size 16k;
  client_header_buffer_size 1k;
  large_client_header_buffers 4 8k;
  http2_max_concurrent_streams 128;
  http2_recv_buffer_size 256k;
  http2_body_preread_size 64k;
  http2_chunk_size 8k;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2 backlog=511;
    ssl_certificate $WORK/nginx/cert.pem;
    ssl_certificate_key $WORK/nginx/key.pem;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "pong"; }
    location = /api/unlock { client_max_body_size 2m; return 200; }
    location /static/ { alias $WORK/web/; }
    location /dav/ {
      alias $4/;
      dav_methods PUT;
      client_max_body_size 2m;
    }
  }
}
EOF
}

wait_port_free() {
  for _ in $(seq 150); do
    ss -Hltn "sport = :$1" | grep -q . || return 0
    sleep 0.2
  done
  echo "port $1 is taken by another program" >&2
  exit 1
}
wait_up() {  # $1 port, $2 pid, $3 its output
  for _ in $(seq 300); do
    [[ $(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$1/ping" || true) == 200 ]] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.2
  done
  # Someone else may hold the port: measure only our own process.
  if ! ss -Hltnp "sport = :$1" | grep -q "pid=$2,"; then
    echo "port $1 is not served by process $2; it said:" >&2
    cat "$3" >&2
    exit 1
  fi
}

# Starts our node for row $1: role First in its workspace, unlocked.
start_ours() {
  local dir=$WORK/run files=
  [[ $1 == disk-full ]] && dir=$WORK/fullrun
  [[ $1 == fd-exhaustion ]] && files=1024
  wait_port_free $OUR_PORT
  (cd "$dir" && { [[ -z $files ]] || ulimit -n "$files"; } && exec "$BINARY" >"$WORK/node.out" 2>&1) &
  OUR_PID=$!
  wait_up $OUR_PORT "$OUR_PID" "$WORK/node.out"
  local unlocked
  unlocked=$(curl -sk -o /dev/null -w '%{http_code}' -H 'content-type: application/json' \
    --data "{\"password\":\"$PASSWORD\",\"hardware_id\":\"$HARDWARE_ID\"}" "https://127.0.0.1:$OUR_PORT/api/unlock")
  [[ $unlocked == 200 ]] || { echo "unlock answered $unlocked" >&2; exit 1; }
}
stop_ours() {
  kill "$OUR_PID" 2>/dev/null || true
  wait "$OUR_PID" 2>/dev/null || true
  OUR_PID=
  rm -f "$WORK/run/downloads"/hostile-*
}

# Starts nginx for row $1.
start_nginx() {
  local conf=$WORK/nginx/nginx.conf
  case $1 in
    fd-exhaustion) nginx_conf 1 1024 1024 "$WORK/nginx/dav" "$WORK/nginx/tmp/body" >"$conf" ;;
    disk-full) nginx_conf auto 1024 "" "$WORK/nginxfull/dav" "$WORK/nginxfull/tmp" >"$conf" ;;
    *) nginx_conf auto 1024 "" "$WORK/nginx/dav" "$WORK/nginx/tmp/body" >"$conf" ;;
  esac
  wait_port_free "$NGINX_PORT"
  nginx -p "$WORK/nginx" -c "$conf" -g 'daemon off;' 2>>"$WORK/nginx/error.log" &
  NGINX_PID=$!
  wait_up "$NGINX_PORT" "$NGINX_PID" "$WORK/nginx/error.log"
}
stop_nginx() {
  kill "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
  rm -rf "${WORK:?}/nginx/dav"/* "${WORK:?}/nginx/tmp/body"
}

# The disk-full row's stores: an 8 MiB tmpfs with 3 MiB left free, so the
# second 2 MiB slice (or the one PUT of the file) runs out of space midway.
mount_full() {  # $1 ours or nginx
  local mnt=$WORK/fullrun/downloads
  [[ $1 == nginx ]] && mnt=$WORK/nginxfull
  mount -t tmpfs -o size=8m,mode=0777 tmpfs "$mnt"
  head -c $((5 << 20)) /dev/zero >"$mnt/fill"
  if [[ $1 == nginx ]]; then
    mkdir -p "$mnt/dav" "$mnt/tmp"
    chmod a+rwx "$mnt/dav" "$mnt/tmp"
  fi
  echo "$mnt"
}

ATTACK=$ROOT/bench/hostile/attack.mjs
RESULTS=$WORK/results.jsonl
run_row() {  # $1 row name
  local row=$1 mnt
  [[ $row =~ $ONLY ]] || return 0
  echo
  echo "== $row: $(node "$ATTACK" --what "$row")"
  for server in ours nginx; do
    local args=(--row "$row" --label "$server" --hold "$HOLD" --results "$RESULTS")
    if [[ $row == disk-full ]]; then
      mnt=$(mount_full "$server")
      args+=(--fill "$mnt/fill" --sealed "$WORK/clear/full.sealed" --clear "$WORK/clear/full.bin")
    fi
    if [[ $server == ours ]]; then
      start_ours "$row"
      args+=(--port $OUR_PORT --pid "$OUR_PID" --big /get_file/big.bin --mid /get_file/mid.bin
        --upload '/send_slice?name=hostile-{i}' --upload-method POST --unlock /api/unlock
        --retrieve /get_file/hostile-full --stored "$WORK/fullrun/downloads/hostile-full")
      node "$ATTACK" "${args[@]}" || echo "  ours: the row failed" >&2
      kill -0 "$OUR_PID" 2>/dev/null || echo "         (our node is gone: $(tail -c 300 "$WORK/node.out" | tr '\n' ' '))"
      stop_ours
    else
      start_nginx "$row"
      args+=(--port "$NGINX_PORT" --pid "$NGINX_PID" --big /static/big.bin --mid /static/mid.bin
        --upload '/dav/hostile-{i}' --upload-method PUT --unlock /api/unlock
        --retrieve '/dav/hostile-{i}' --leftovers "$WORK/nginxfull/dav,$WORK/nginxfull/tmp")
      node "$ATTACK" "${args[@]}" || echo "  nginx: the row failed" >&2
      stop_nginx
    fi
    if [[ $row == disk-full ]]; then umount "$mnt"; fi
  done
}

if ((SOAK > 0)); then
  echo "soak: ${SOAK}s of mixed load with hostile clients mixed in, against our node; samples every ${SOAK_SAMPLE}s"
  start_ours soak
  node "$ROOT/bench/hostile/soak.mjs" --port $OUR_PORT --pid "$OUR_PID" --seconds "$SOAK" --sample "$SOAK_SAMPLE" \
    --mid /get_file/mid.bin --mid-clear "$WORK/web/mid.bin" --sealed "$WORK/clear/soak.sealed" --clear "$WORK/clear/soak.bin"
  kill -0 "$OUR_PID" 2>/dev/null || echo "our node is gone: $(tail -c 300 "$WORK/node.out")"
  stop_ours
  exit 0
fi

echo "hostile clients: ours ($BINARY) and nginx $(nginx -v 2>&1 | sed 's/.*\///'), HOLD=${HOLD}s, $(nproc) cores"
for row in $(node "$ATTACK" --list | cut -f1); do
  run_row "$row"
done
echo
node "$ROOT/bench/hostile/summary.mjs" "$RESULTS"
