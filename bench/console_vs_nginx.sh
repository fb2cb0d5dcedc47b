#!/usr/bin/env bash
# Our console against nginx, side by side in one run on loopback, serving
# the same web folder with the same kind of certificate (self-signed P-256):
#
#   /ping requests/s   HTTP/2 with h2load (10 connections x 10 streams)
#                      HTTP/1.1 keep-alive with wrk (10 connections)
#   256 MiB file MB/s  HTTP/2 with h2load (one stream), HTTP/1.1 and HTTP/2 with curl
#   vault upload MB/s  the 256 MiB file sent to /send_slice in 61,440-byte and in
#                      2 MiB slices, one after another on one connection (curl),
#                      with the engine unlocked so every slice is sealed too;
#                      nginx: one WebDAV PUT of the same file (target: 0.8);
#                      and, like for like, the same slices as one PUT each,
#                      one after another on one connection: with slices this
#                      small both servers wait on the client's request round
#                      trips more than on the bytes; plus each server's CPU
#                      time per MB moved (ours seals every slice as well)
#   retrieval MB/s     the same file stored sealed, from /get_file (deciphered
#                      on the way); nginx: its static download of the clear
#                      file (target: 0.6)
#
# Each measurement alternates between the two servers for RUNS rounds and
# prints the medians and the ratio ours/nginx (target: at least 0.8 unless
# said above), plus our largest resident set size seen under load, and the
# resident size around one retrieval: idle, peak (about the file: it is
# deciphered where it lies), and again idle once it is done.
#
# Usage: bench/console_vs_nginx.sh [tavrin_core binary]
#   Without an argument, build/release/tavrin_core (built as Release if missing).
# Environment: RUNS (default 3), DURATION seconds per request-rate run
# (default 10), NGINX_PORT (default 3443), ONLY (a regular expression: only
# the measurements whose names match it, e.g. ONLY=retrieval).
# Needs: nginx (nginx-light), h2load (nghttp2-client), wrk, curl, openssl,
# argon2 and node (the sealed file is made with node:crypto under the key
# the argon2 program derives, independently of the node's own code).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
DURATION=${DURATION:-10}
ONLY=${ONLY:-.}
NGINX_PORT=${NGINX_PORT:-3443}
OUR_PORT=3000
FILE_MIB=256

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
require_tools nginx h2load wrk curl openssl ss argon2 node split

BINARY=$(release_binary "${1:-}")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/console-bench.XXXXXX")
OUR_PID=
NGINX_PID=
SAMPLER=
cleanup() {
  [[ -n $SAMPLER ]] && kill "$SAMPLER" 2>/dev/null || true  # else the wait below never returns
  [[ -n $OUR_PID ]] && kill "$OUR_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- the shared web folder -------------------------------------------------
mkdir -p "$WORK/run/downloads" "$WORK/web/pages" "$WORK/nginx/tmp" "$WORK/nginx/dav" "$WORK/slices"
echo '<h1>index</h1>' >"$WORK/web/index.html"
echo '<h1>app</h1>' >"$WORK/web/pages/app.html"
head -c $((FILE_MIB << 20)) /dev/urandom >"$WORK/web/big.bin"
FILE_BYTES=$((FILE_MIB << 20))

# --- the vault: the same file in slices, and stored sealed -------------------
PASSWORD=bench-password
HARDWARE_ID=bench-hardware-id-0001
SMALL_SLICE=61440
LARGE_SLICE=2097152
# The stored sealed file, under the Master Key as the node derives it.
KEY_HEX=$(master_key_hex "$PASSWORD" "$HARDWARE_ID")
seal_file "$KEY_HEX" "$WORK/web/big.bin" "$WORK/run/downloads/sealed.bin"
# curl configs per slice size and protocol: every slice a POST of its own,
# in order, on one connection per config (curl keeps it between transfers).
# Sent as an upload file, read as it goes out, like the PUTs: a
# `data-binary = "@file"` line would make curl read every slice into memory
# while it parses the config, before the first request, inside the timing.
# nginx gets the same slices as one PUT each (a file per slice: a PUT
# replaces), the like-for-like reference for the request pattern.
for size in $SMALL_SLICE $LARGE_SLICE; do
  mkdir -p "$WORK/slices/$size"
  split -a 5 -d -b "$size" "$WORK/web/big.bin" "$WORK/slices/$size/"
  for proto in http1.1 http2; do
    mkdir -p "$WORK/slices/$size.$proto" "$WORK/slices/$size.$proto.put"
    n=0
    part=all.curl  # one curl, so one connection, for every slice
    for f in "$WORK/slices/$size"/*; do
      ((n == 0)) ||
        printf 'next\n' | tee -a "$WORK/slices/$size.$proto/$part" >>"$WORK/slices/$size.$proto.put/$part"
      printf 'url = "https://127.0.0.1:%s/send_slice?name=up.bin"\nupload-file = "%s"\nrequest = "POST"\noutput = "/dev/null"\n%s\ninsecure\nfail\n' \
        "$OUR_PORT" "$f" "$proto" >>"$WORK/slices/$size.$proto/$part"
      printf 'url = "https://127.0.0.1:%s/dav/slices/%s"\nupload-file = "%s"\noutput = "/dev/null"\n%s\ninsecure\nfail\n' \
        "$NGINX_PORT" "${f##*/}" "$f" "$proto" >>"$WORK/slices/$size.$proto.put/$part"
      n=$((n + 1))
    done
  done
done
# nginx's workers drop root privileges; let them read the folder, and write
# where WebDAV PUT puts its temporary and final files.
chmod -R a+rX "$WORK"
chmod a+rwx "$WORK/nginx/tmp" "$WORK/nginx/dav"

# --- nginx: its own prefix, config, and certificate -------------------------
nginx_certificate "$WORK/nginx"
{
  nginx_conf_head "$WORK/nginx" auto 1024
  cat <<EOF
  types { text/html html; application/octet-stream bin; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    ssl_certificate $WORK/nginx/cert.pem;
    ssl_certificate_key $WORK/nginx/key.pem;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "pong"; }
    location /static/ { alias $WORK/web/; }
    location /dav/ {
      alias $WORK/nginx/dav/;
      dav_methods PUT;
      client_max_body_size 0;
      client_body_buffer_size 1m;
    }
  }
}
EOF
} >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!

# --- ours: role First in the workspace --------------------------------------
for _ in $(seq 150); do
  ss -Hltn "sport = :$OUR_PORT" | grep -q . || break
  sleep 0.2
done
if ss -Hltn "sport = :$OUR_PORT" | grep -q .; then
  echo "port $OUR_PORT is taken by another program" >&2
  exit 1
fi
(cd "$WORK/run" && exec "$BINARY" >"$WORK/node.out" 2>&1) &
OUR_PID=$!

wait_up() {
  for _ in $(seq 300); do
    [[ $(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$1/ping" || true) == 200 ]] && return 0
    sleep 0.2
  done
  echo "nothing answers on port $1; our node said:" >&2
  cat "$WORK/node.out" >&2
  exit 1
}
wait_up $OUR_PORT
wait_up "$NGINX_PORT"
unlocked=$(curl -sk -o /dev/null -w '%{http_code}' -H 'content-type: application/json' \
  --data "{\"password\":\"$PASSWORD\",\"hardware_id\":\"$HARDWARE_ID\"}" "https://127.0.0.1:$OUR_PORT/api/unlock")
[[ $unlocked == 200 ]] || { echo "unlock answered $unlocked" >&2; exit 1; }
# Someone else may have taken the port meanwhile: measure only our own node.
if ! ss -Hltnp "sport = :$OUR_PORT" | grep -q "pid=$OUR_PID,"; then
  echo "port $OUR_PORT is served by another process, not ours; our node said:" >&2
  cat "$WORK/node.out" >&2
  exit 1
fi

# --- measuring ---------------------------------------------------------------
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rss_kib() {  # resident set size of a process and its children, in KiB
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${v:-0}))  # a process gone meanwhile counts 0
  done
  echo $total
}
# CPU time (user + system, in clock ticks) of a server: our node, or
# nginx's master and workers.
server_cpu_ticks() {
  local pid total=0 p
  if [[ $1 == "$OUR_PORT" ]]; then pid=$OUR_PID; else pid=$NGINX_PID; fi
  for p in $pid $(pgrep -P "$pid" || true); do
    v=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo $total
}
PEAK_FILE=$WORK/peak_rss
echo 0 >"$PEAK_FILE"
sample_rss() {  # in the background while load runs: keeps our peak RSS
  while sleep 0.2; do
    local now peak
    now=$(rss_kib "$OUR_PID")
    peak=$(cat "$PEAK_FILE")
    ((now > peak)) && echo "$now" >"$PEAK_FILE"
  done
}

# Seconds in h2load's "finished in 1.23s" / "finished in 456.7ms".
h2load_seconds() { awk '/^finished in/ { t = $3; sub(",", "", t); if (t ~ /ms$/) { sub("ms", "", t); t /= 1000 } else sub("s", "", t); print t }'; }
h2load_check() {  # fails the run unless every request succeeded with a 2xx
  local failed done ok
  failed=$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($i == "failed,") print $(i - 1) }' <<<"$1")
  done=$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($i == "done,") print $(i - 1) }' <<<"$1")
  ok=$(awk '/^status codes:/ { print $3 }' <<<"$1")
  [[ ${failed:-1} == 0 && -n $done && $done == "$ok" ]] || { echo "h2load saw failures:" >&2; echo "$1" >&2; exit 1; }
}

ping_h2() {
  local out
  out=$(h2load -c 10 -m 10 -t 1 -D "$DURATION" --warm-up-time=1 "https://127.0.0.1:$1/ping" 2>&1)
  h2load_check "$out"
  awk '/^finished in/ { print $4 }' <<<"$out"
}
ping_h1() {
  local out
  out=$(wrk -t 1 -c 10 -d "${DURATION}s" "https://127.0.0.1:$1/ping" 2>&1)
  if grep -q 'Non-2xx' <<<"$out"; then echo "wrk saw errors: $out" >&2; exit 1; fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}
file_h2load() {
  local out n=2
  out=$(h2load -n $n -c 1 -m 1 -t 1 "https://127.0.0.1:$1/static/big.bin" 2>&1)
  h2load_check "$out"
  awk -v s="$(h2load_seconds <<<"$out")" -v b=$((n * FILE_BYTES)) 'BEGIN { printf "%.1f\n", b / s / 1e6 }'
}
file_curl() {  # $1 port, $2 --http1.1 or --http2
  local got
  got=$(curl -sk "$2" -o /dev/null -w '%{size_download} %{speed_download}' "https://127.0.0.1:$1/static/big.bin")
  [[ ${got%% *} == "$FILE_BYTES" ]] || { echo "short download from port $1: $got" >&2; exit 1; }
  awk -v s="${got#* }" 'BEGIN { printf "%.1f\n", s / 1e6 }'
}

# The server's CPU time per MB of the file since $2 ticks, kept for the
# measurement's CPU row.
record_cpu() {  # $1 port, $2 ticks before
  awk -v a="$2" -v b="$(server_cpu_ticks "$1")" -v t="$(getconf CLK_TCK)" -v f="$FILE_BYTES" \
    'BEGIN { printf "%.2f\n", (b - a) * 1000 / t / (f / 1e6) }' >>"$WORK/cpu.$1"
}

# Every curl config of a folder, in order; $2 says what failed, on port $3.
run_configs() {
  local config
  for config in "$1"/*.curl; do
    curl -sS --fail-early --config "$config" >/dev/null || { echo "$2 failed on port $3" >&2; exit 1; }
  done
}

# Uploads: $1 port, $2 --http1.1 or --http2, $3 slice size (ours) or "put"
# (nginx). The stored file is checked, then removed outside the timing.
upload() {
  local port=$1 proto=$2 how=$3 start end target cpu_before
  cpu_before=$(server_cpu_ticks "$port")
  if [[ $port == "$OUR_PORT" ]]; then
    target=$WORK/run/downloads/up.bin
    rm -f "$target"
    start=$(date +%s.%N)
    run_configs "$WORK/slices/$how.${proto#--}" "an upload slice" "$port"
    end=$(date +%s.%N)
  elif [[ $how == put-* ]]; then
    target=$WORK/nginx/dav/up.bin
    rm -rf "$WORK/nginx/dav/slices" "$target"
    mkdir -p "$WORK/nginx/dav/slices"
    chmod a+rwx "$WORK/nginx/dav/slices"
    start=$(date +%s.%N)
    run_configs "$WORK/slices/${how#put-}.${proto#--}.put" "a PUT of a slice" "$port"
    end=$(date +%s.%N)
    cat "$WORK/nginx/dav/slices"/* >"$target"
    rm -rf "$WORK/nginx/dav/slices"
  else
    target=$WORK/nginx/dav/up.bin
    rm -f "$target"
    start=$(date +%s.%N)
    [[ $(curl -sSk "$proto" -o /dev/null -w '%{http_code}' -T "$WORK/web/big.bin" "https://127.0.0.1:$port/dav/up.bin") == 20[14] ]] ||
      { echo "nginx PUT failed" >&2; exit 1; }
    end=$(date +%s.%N)
  fi
  cmp -s "$target" "$WORK/web/big.bin" || { echo "uploaded file differs on port $port" >&2; exit 1; }
  rm -f "$target"
  # Our sealing tasks outlive the answers: let them finish before counting.
  sleep 1
  record_cpu "$port" "$cpu_before"
  awk -v s="$start" -v e="$end" -v b="$FILE_BYTES" 'BEGIN { printf "%.1f\n", b / (e - s) / 1e6 }'
}
# nginx taking the same slices, each a PUT of its own.
upload_small_h1_sliced() { upload "$1" --http1.1 "$( [[ $1 == "$OUR_PORT" ]] && echo $SMALL_SLICE || echo put-$SMALL_SLICE)"; }
upload_small_h2_sliced() { upload "$1" --http2 "$( [[ $1 == "$OUR_PORT" ]] && echo $SMALL_SLICE || echo put-$SMALL_SLICE)"; }
upload_large_h1_sliced() { upload "$1" --http1.1 "$( [[ $1 == "$OUR_PORT" ]] && echo $LARGE_SLICE || echo put-$LARGE_SLICE)"; }
upload_large_h2_sliced() { upload "$1" --http2 "$( [[ $1 == "$OUR_PORT" ]] && echo $LARGE_SLICE || echo put-$LARGE_SLICE)"; }
upload_small_h1() { upload "$1" --http1.1 "$( [[ $1 == "$OUR_PORT" ]] && echo $SMALL_SLICE || echo put)"; }
upload_small_h2() { upload "$1" --http2 "$( [[ $1 == "$OUR_PORT" ]] && echo $SMALL_SLICE || echo put)"; }
upload_large_h1() { upload "$1" --http1.1 "$( [[ $1 == "$OUR_PORT" ]] && echo $LARGE_SLICE || echo put)"; }
upload_large_h2() { upload "$1" --http2 "$( [[ $1 == "$OUR_PORT" ]] && echo $LARGE_SLICE || echo put)"; }

# Retrieval: ours deciphers the stored sealed file, nginx sends the clear one.
retrieve() {  # $1 port, $2 --http1.1 or --http2
  local url got cpu_before
  if [[ $1 == "$OUR_PORT" ]]; then url=/get_file/sealed.bin; else url=/static/big.bin; fi
  cpu_before=$(server_cpu_ticks "$1")
  got=$(curl -sk "$2" -o "$WORK/got.bin" -w '%{size_download} %{speed_download}' "https://127.0.0.1:$1$url")
  record_cpu "$1" "$cpu_before"
  [[ ${got%% *} == "$FILE_BYTES" ]] && cmp -s "$WORK/got.bin" "$WORK/web/big.bin" ||
    { echo "retrieval from port $1 is not the file: $got" >&2; exit 1; }
  rm -f "$WORK/got.bin"
  awk -v s="${got#* }" 'BEGIN { printf "%.1f\n", s / 1e6 }'
}
retrieve_h1() { retrieve "$1" --http1.1; }
retrieve_h2() { retrieve "$1" --http2; }

# Resident size around one retrieval, sampled every 20 ms.
retrieval_rss() {
  local idle peak=0 now after pid
  sleep 1
  idle=$(rss_kib "$OUR_PID")
  curl -sk --http2 -o /dev/null "https://127.0.0.1:$OUR_PORT/get_file/sealed.bin" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(rss_kib "$OUR_PID")
    ((now > peak)) && peak=$now
    sleep 0.02
  done
  wait "$pid"
  sleep 2
  after=$(rss_kib "$OUR_PID")
  echo "$idle $peak $after"
}

sample_rss &
SAMPLER=$!

declare -A OURS=() NGINX=() CPU_OURS=() CPU_NGINX=()
measure() {  # $1 name, then the command taking the port
  local name=$1; shift
  local ours=() theirs=() i
  [[ $name =~ $ONLY ]] || return 0
  rm -f "$WORK/cpu.$OUR_PORT" "$WORK/cpu.$NGINX_PORT"
  for ((i = 0; i < RUNS; i++)); do
    ours+=("$("$@" $OUR_PORT)")
    theirs+=("$("$@" "$NGINX_PORT")")
    # A failing measurement exits only its own subshell: stop here instead.
    [[ -n ${ours[-1]} && -n ${theirs[-1]} ]] || { echo "$name: a run failed" >&2; exit 1; }
  done
  OURS[$name]=$(printf '%s\n' "${ours[@]}" | median)
  NGINX[$name]=$(printf '%s\n' "${theirs[@]}" | median)
  if [[ -s $WORK/cpu.$OUR_PORT ]]; then
    CPU_OURS[$name]=$(median <"$WORK/cpu.$OUR_PORT")
    CPU_NGINX[$name]=$(median <"$WORK/cpu.$NGINX_PORT")
  fi
  echo "  $name: ours ${ours[*]} | nginx ${theirs[*]}" >&2
}

echo "runs per measurement: $RUNS, request-rate runs: ${DURATION}s, file: $FILE_MIB MiB" >&2
measure "ping req/s, HTTP/2 (h2load 10x10)" ping_h2
measure "ping req/s, HTTP/1.1 (wrk, 10 conns)" ping_h1
measure "file MB/s, HTTP/2 (h2load)" file_h2load
file_curl_h1() { file_curl "$1" --http1.1; }
file_curl_h2() { file_curl "$1" --http2; }
measure "file MB/s, HTTP/1.1 (curl)" file_curl_h1
measure "file MB/s, HTTP/2 (curl)" file_curl_h2
measure "upload 60 KiB slices MB/s, HTTP/1.1" upload_small_h1
measure "upload 60 KiB slices MB/s, HTTP/2" upload_small_h2
measure "60 KiB slices vs a PUT each, HTTP/1.1" upload_small_h1_sliced
measure "60 KiB slices vs a PUT each, HTTP/2" upload_small_h2_sliced
measure "upload 2 MiB slices MB/s, HTTP/1.1" upload_large_h1
measure "upload 2 MiB slices MB/s, HTTP/2" upload_large_h2
measure "2 MiB slices vs a PUT each, HTTP/1.1" upload_large_h1_sliced
measure "2 MiB slices vs a PUT each, HTTP/2" upload_large_h2_sliced
measure "retrieval MB/s, HTTP/1.1" retrieve_h1
measure "retrieval MB/s, HTTP/2" retrieve_h2
kill "$SAMPLER" 2>/dev/null || true
wait "$SAMPLER" 2>/dev/null || true
read -r RSS_IDLE RSS_PEAK RSS_AFTER <<<"$(retrieval_rss)"

echo
printf '%-40s %12s %12s %8s\n' "measurement (median of $RUNS)" ours nginx ratio
for name in "ping req/s, HTTP/2 (h2load 10x10)" "ping req/s, HTTP/1.1 (wrk, 10 conns)" \
            "file MB/s, HTTP/2 (h2load)" "file MB/s, HTTP/1.1 (curl)" "file MB/s, HTTP/2 (curl)" \
            "upload 60 KiB slices MB/s, HTTP/1.1" "upload 60 KiB slices MB/s, HTTP/2" \
            "60 KiB slices vs a PUT each, HTTP/1.1" "60 KiB slices vs a PUT each, HTTP/2" \
            "upload 2 MiB slices MB/s, HTTP/1.1" "upload 2 MiB slices MB/s, HTTP/2" \
            "2 MiB slices vs a PUT each, HTTP/1.1" "2 MiB slices vs a PUT each, HTTP/2" \
            "retrieval MB/s, HTTP/1.1" "retrieval MB/s, HTTP/2"; do
  [[ -n ${OURS[$name]:-} ]] || continue
  target=0.8
  [[ $name == retrieval* ]] && target=0.6
  awk -v n="$name" -v o="${OURS[$name]}" -v t="${NGINX[$name]}" -v g="$target" 'BEGIN {
    r = t > 0 ? o / t : 0
    printf "%-40s %12.1f %12.1f %8.2f %s\n", n, o, t, r, (r >= g ? "" : "(below " g ")") }'
done
if ((${#CPU_OURS[@]} > 0)); then
  echo
  printf '%-40s %12s %12s %8s\n' "server CPU ms per MB moved" ours nginx ratio
  for name in "${!CPU_OURS[@]}"; do
    awk -v n="$name" -v o="${CPU_OURS[$name]}" -v t="${CPU_NGINX[$name]}" 'BEGIN {
      printf "%-40s %12.2f %12.2f %8.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
  done | sort
fi
echo "(uploads: nginx is one WebDAV PUT of the file, or in the \"vs a PUT each\" rows the same slices as one PUT each; retrieval: nginx is its static download of the clear file)"
awk -v i="$RSS_IDLE" -v p="$RSS_PEAK" -v a="$RSS_AFTER" -v f="$FILE_BYTES" 'BEGIN {
  printf "retrieval of the %d MiB sealed file: RSS idle %d MiB, peak %d MiB (+%.2f x the file), after %d MiB\n",
    f / 1048576, i / 1024, p / 1024, (p - i) * 1024 / f, a / 1024 }'
echo "our peak RSS under load: $(( $(cat "$PEAK_FILE") / 1024 )) MiB (idle now: $(( $(rss_kib "$OUR_PID") / 1024 )) MiB)"
