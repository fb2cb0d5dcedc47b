#!/bin/sh
# Resident memory of an idle node. Starts the binary as role Second (one
# argument: no console) in a scratch directory, waits for its address
# lines, then samples VmRSS for a few seconds and compares the largest
# sample with the 16 MiB goal. Use a Release build.
#
#   bench/idle_rss.sh [path/to/tavrin_core]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/release/tavrin_core}
[ -x "$binary" ] || { echo "no binary at $binary (build tavrin_core in Release)" >&2; exit 2; }
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

scratch=$(mktemp -d)
mkdir "$scratch/run"
cd "$scratch/run"
"$binary" second > "$scratch/out" 2> "$scratch/err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT

i=0
until grep -q "Node is sovereign at" "$scratch/out"; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the node did not come up:" >&2
    cat "$scratch/out" "$scratch/err" >&2
    exit 1
  fi
  sleep 0.1
done

max=0
for s in 1 2 3 4 5 6; do
  sleep 1
  kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  echo "after ${s}s: VmRSS ${kib} KiB"
  [ "$kib" -gt "$max" ] && max=$kib
done
awk -v k="$max" 'BEGIN {
  printf "idle RSS (largest sample): %.1f MiB; goal < 16 MiB: %s\n", k / 1024, (k < 16 * 1024 ? "met" : "NOT met")
}'
