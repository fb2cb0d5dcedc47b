#!/usr/bin/env bash
# Our console against nginx, side by side in one run on loopback, serving
# the same web folder with the same kind of certificate (self-signed P-256):
#
#   /ping requests/s   HTTP/2 with h2load (10 connections x 10 streams)
#                      HTTP/1.1 keep-alive with wrk (10 connections)
#   256 MiB file MB/s  HTTP/2 with h2load (one stream), HTTP/1.1 and HTTP/2 with curl
#
# Each measurement alternates between the two servers for RUNS rounds and
# prints the medians and the ratio ours/nginx (target: at least 0.8), plus
# our largest resident set size seen under load.
#
# Usage: bench/console_vs_nginx.sh [tavrin_core binary]
#   Without an argument, build/release/tavrin_core (built as Release if missing).
# Environment: RUNS (default 3), DURATION seconds per request-rate run
# (default 10), NGINX_PORT (default 3443).
# Needs: nginx (nginx-light), h2load (nghttp2-client), wrk, curl, openssl.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
DURATION=${DURATION:-10}
NGINX_PORT=${NGINX_PORT:-3443}
OUR_PORT=3000
FILE_MIB=256

for tool in nginx h2load wrk curl openssl ss; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

BINARY=${1:-$ROOT/build/release/tavrin_core}
if [[ ! -x $BINARY ]]; then
  echo "building $BINARY (Release)..." >&2
  cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build/release" --target tavrin_core >/dev/null
  BINARY=$ROOT/build/release/tavrin_core
fi

BINARY=$(realpath "$BINARY")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/console-bench.XXXXXX")
OUR_PID=
NGINX_PID=
cleanup() {
  [[ -n $OUR_PID ]] && kill "$OUR_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- the shared web folder -------------------------------------------------
mkdir -p "$WORK/run" "$WORK/web/pages" "$WORK/nginx/tmp"
echo '<h1>index</h1>' >"$WORK/web/index.html"
echo '<h1>app</h1>' >"$WORK/web/pages/app.html"
head -c $((FILE_MIB << 20)) /dev/urandom >"$WORK/web/big.bin"
FILE_BYTES=$((FILE_MIB << 20))
# nginx's workers drop root privileges; let them read the folder.
chmod -R a+rX "$WORK"

# --- nginx: its own prefix, config, and certificate -------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$WORK/nginx/key.pem" -out "$WORK/nginx/cert.pem" 2>/dev/null
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  types { text/html html; application/octet-stream bin; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    ssl_certificate $WORK/nginx/cert.pem;
    ssl_certificate_key $WORK/nginx/key.pem;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "pong"; }
    location /static/ { alias $WORK/web/; }
  }
}
EOF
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
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)))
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

sample_rss &
SAMPLER=$!

declare -A OURS NGINX
measure() {  # $1 name, then the command taking the port
  local name=$1; shift
  local ours=() theirs=() i
  for ((i = 0; i < RUNS; i++)); do
    ours+=("$("$@" $OUR_PORT)")
    theirs+=("$("$@" "$NGINX_PORT")")
  done
  OURS[$name]=$(printf '%s\n' "${ours[@]}" | median)
  NGINX[$name]=$(printf '%s\n' "${theirs[@]}" | median)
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
kill "$SAMPLER" 2>/dev/null || true
wait "$SAMPLER" 2>/dev/null || true

echo
printf '%-40s %12s %12s %8s\n' "measurement (median of $RUNS)" ours nginx ratio
for name in "ping req/s, HTTP/2 (h2load 10x10)" "ping req/s, HTTP/1.1 (wrk, 10 conns)" \
            "file MB/s, HTTP/2 (h2load)" "file MB/s, HTTP/1.1 (curl)" "file MB/s, HTTP/2 (curl)"; do
  awk -v n="$name" -v o="${OURS[$name]}" -v t="${NGINX[$name]}" 'BEGIN {
    r = t > 0 ? o / t : 0
    printf "%-40s %12.1f %12.1f %8.2f %s\n", n, o, t, r, (r >= 0.8 ? "" : "(below 0.8)") }'
done
echo "our peak RSS under load: $(( $(cat "$PEAK_FILE") / 1024 )) MiB (idle now: $(( $(rss_kib "$OUR_PID") / 1024 )) MiB)"
