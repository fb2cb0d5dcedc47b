#!/usr/bin/env bash
# Memory per connection, ours against its references in one run on
# loopback (bench/connection_memory.mjs does the measuring and says how):
#
#   idle libp2p connection     300 js-libp2p peers on our node and on a js-libp2p listener
#   console before TLS         3,000 idle TCP connections, ours and nginx
#   idle keep-alive TLS        1,000 connections with one /ping each, HTTP/1.1 and HTTP/2
#   after close                RSS above its value before, 5 s and 10 s after they closed
#   burst                      300 peers dialling our node at once: how many connect
#
# Prints KiB per connection (growth of the server's RSS over the
# connections it holds) and the ratio ours/reference for each row.
#
# Usage: bench/connection_memory.sh [tavrin_core binary]
#   Without an argument, build/release/tavrin_core (built as Release if missing).
# Environment: PEERS (300), RAW (3000), TLS_CONNS (1000), NGINX_PORT (3443).
# Needs: nginx (nginx-light), openssl, node with the npm packages installed
# (npm ci), and port 3000 free (run it in a network namespace of its own
# if another console may be running: unshare -n sh -c 'ip link set lo up && ...').
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PEERS=${PEERS:-300}
RAW=${RAW:-3000}
TLS_CONNS=${TLS_CONNS:-1000}
NGINX_PORT=${NGINX_PORT:-3443}

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
require_tools nginx openssl node ss
[[ -d $ROOT/node_modules/libp2p ]] || { echo "run npm ci in $ROOT first" >&2; exit 2; }

BINARY=$(release_binary "${1:-}")

if ss -Hltn "sport = :3000" | grep -q .; then
  echo "port 3000 is taken by another program" >&2
  exit 1
fi
# Thousands of connections on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(( $(ulimit -n) >= 2 * RAW + 256 )) || { echo "open-file limit $(ulimit -n) is too low for $RAW connections" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/connection-memory.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/nginx/tmp"
chmod -R a+rX "$WORK"
chmod a+rwx "$WORK/nginx/tmp"

# nginx as the console: the same kind of certificate, /ping answered the same way.
nginx_certificate "$WORK/nginx"
{
  nginx_conf_head "$WORK/nginx" auto "$((RAW + 1024))" "$((2 * RAW + 1024))"
  cat <<EOF
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2 backlog=4096;
    ssl_certificate $WORK/nginx/cert.pem;
    ssl_certificate_key $WORK/nginx/key.pem;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "pong"; }
  }
}
EOF
} >"$WORK/nginx/nginx.conf"

node "$ROOT/bench/connection_memory.mjs" --ours "$BINARY" --nginx-conf "$WORK/nginx/nginx.conf" \
  --nginx-prefix "$WORK/nginx" --nginx-port "$NGINX_PORT" --peers "$PEERS" --raw "$RAW" --tls "$TLS_CONNS"
