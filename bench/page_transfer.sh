#!/usr/bin/env bash
# Transfers from the console page in Chromium, against Chromium's own
# transfers of the same bytes to and from nginx, in one run on loopback.
# Chromium runs headless and is driven over its DevTools pipe without the
# Network domain (bench/page_transfer_cdp.mjs); every figure is timed by
# the page itself.
#
#   upload     64 MiB chosen in the console page, sealed in the page and
#              sent over the slice channel's WebSocket (/send_slices), from
#              the file's choosing to the page saying it is stored; against
#              the same page falling back to one POST per slice (its upgrade
#              made to fail; target: 4x) and against one fetch PUT of the
#              file to nginx's WebDAV (target: 0.4x)
#   download   the stored file from the vault list, deciphered by the node,
#              into a Blob; against fetching the clear file from nginx into
#              a Blob (target: 0.6x); and the same fetch of the stored file
#              without the page around it
#   window     the same upload without the page around it, with 1, 4 and 8
#              slices in flight and 1, 2 and 3 pieces asked of the sealing
#              worker ahead; the socket alone (nothing sealed) and the
#              page worker's sealing alone
#   once       the socket upload with DevTools network events on: what the
#              harness avoids (Playwright and the like turn them on)
#
# MODE=memory uploads one large file instead (MIB, default 2048) and reports
# Chromium's memory (all its processes) and the node's resident size, idle,
# at their peak during the upload, and after.
#
# Usage: bench/page_transfer.sh [tavrin_core binary]
#   Without an argument, build/release/tavrin_core (built as Release if missing).
# Environment: RUNS (default 5), MODE (speed or memory), MIB (the file's
# size, 64 or 2048), NGINX_PORT (default 3443).
# Needs: nginx (nginx-light), chromium, openssl, node with the npm packages
# (npm ci), and port 3000 free (unshare -n sh -c 'ip link set lo up && ...').
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
MODE=${MODE:-speed}
NGINX_PORT=${NGINX_PORT:-3443}

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
require_tools nginx chromium openssl node ss
[[ -d $ROOT/node_modules/esbuild ]] || { echo "run npm ci in $ROOT first" >&2; exit 2; }

BINARY=$(release_binary "${1:-}")

if ss -Hltn "sport = :3000" | grep -q .; then
  echo "port 3000 is taken by another program" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/page-transfer.XXXXXX")
OUR_PID=
NGINX_PID=
cleanup() {
  [[ -n $OUR_PID ]] && kill "$OUR_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- the console's files as a user gets them, and the bench page -------------
(cd "$ROOT" && npm run --silent build:web)
mkdir -p "$WORK/run/downloads" "$WORK/files" "$WORK/nginx/tmp" "$WORK/nginx/dav" "$WORK/nginx/www"
cp -r "$ROOT/web" "$WORK/web"
mkdir -p "$WORK/web/bench"
"$ROOT/node_modules/.bin/esbuild" "$ROOT/bench/page_transfer_page.js" --bundle --format=esm \
  --outfile="$WORK/web/bench/page.js" --log-level=warning
page='<!doctype html><meta charset="utf-8"><title>bench</title><input type="file" id="file">'
echo "$page<script type=\"module\" src=\"/static/bench/page.js\"></script>" >"$WORK/web/bench/page.html"
echo "$page" >"$WORK/nginx/www/ref.html"

# nginx's workers drop root privileges: let them read, and write where
# WebDAV PUT puts its temporary and final files.
chmod -R a+rX "$WORK"
chmod a+rwx "$WORK/nginx/tmp" "$WORK/nginx/dav" "$WORK/nginx/www"

nginx_certificate "$WORK/nginx"
{
  nginx_conf_head "$WORK/nginx" auto 1024
  cat <<EOF
  types { text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    ssl_certificate $WORK/nginx/cert.pem;
    ssl_certificate_key $WORK/nginx/key.pem;
    root $WORK/nginx/www;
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

(cd "$WORK/run" && exec "$BINARY" >"$WORK/node.out" 2>&1) &
OUR_PID=$!

wait_up() {
  for _ in $(seq 300); do
    [[ $(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$1/$2" || true) == 200 ]] && return 0
    sleep 0.2
  done
  echo "nothing answers on port $1; our node said:" >&2
  cat "$WORK/node.out" >&2
  exit 1
}
wait_up 3000 ping
wait_up "$NGINX_PORT" ref.html
if ! ss -Hltnp "sport = :3000" | grep -q "pid=$OUR_PID,"; then
  echo "port 3000 is served by another process, not ours" >&2
  exit 1
fi

node "$ROOT/bench/page_transfer.mjs" --work "$WORK" --ours-pid "$OUR_PID" --nginx-port "$NGINX_PORT" \
  --runs "$RUNS" --mode "$MODE" ${MIB:+--mib "$MIB"}
