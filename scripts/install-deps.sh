#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the
# node: Debian packages first, then the pinned npm packages of the tests.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libboost1.81-all-dev libssl-dev libargon2-dev argon2 libnghttp2-dev
  protobuf-compiler libprotobuf-dev libminiupnpc-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev curl libsodium-dev iproute2
)
# --test: the console page tests drive Debian's browser headless.
# --bench: the reference servers and load tools of bench/.
case "${1:-}" in
  --test) PACKAGES+=(chromium) ;;
  --bench) PACKAGES+=(chromium nghttp2-client wrk nginx-light) ;;
esac

missing=()
# Node.js may come from elsewhere than Debian (with its own npm): ask for
# Debian's only when there is no node/npm at all.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/package-lock.json" ]]; then
  # Only when the lockfile changed since the last install.
  stamp="$root/node_modules/.installed-lock"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$root/package-lock.json" "$stamp"; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/package-lock.json" "$stamp"
  fi
fi
