#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, then the pinned npm packages.
#
#   (no argument)  building and running the node (scripts/run)
#   --test         and the test build and its tests (scripts/test)
#   --bench        and the benchmarks' reference servers and load tools
#   --fuzz         and clang with its libFuzzer runtime (fuzz/README.md)
set -euo pipefail

# The compiler, the build tools and the libraries the node links. Boost is
# only its headers (Asio, Beast) and Boost.System, not all of Boost (which
# brings MPI, Python and ICU along).
PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-system1.81-dev libssl-dev libargon2-dev
  libnghttp2-dev protobuf-compiler libprotobuf-dev libminiupnpc-dev
  nlohmann-json3-dev libsodium-dev
)
# GoogleTest, Google Benchmark (the test build compiles the benchmarks),
# the header the fuzz replay build copies from clang's runtime package, and
# what the tests run: argon2 (the reference key), curl, ip (namespace hosts)
# and Debian's browser, which the console page tests drive headless.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  argon2 curl iproute2 chromium
)
# The reference servers, load tools and helpers of bench/*.sh.
BENCH_PACKAGES=(nginx-light nghttp2-client wrk openssl procps)

case "${1:-}" in
  '') ;;
  --test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  --bench) PACKAGES+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
  --fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
  *) echo "usage: $0 [--test|--bench|--fuzz]" >&2; exit 2 ;;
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

# Running and testing both need them: the page bundle is built with esbuild;
# the tests and benchmarks run js-libp2p peers and drive the browser.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/package-lock.json" ]]; then
  # Only when the lockfile changed since the last install.
  stamp="$root/node_modules/.installed-lock"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$root/package-lock.json" "$stamp"; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/package-lock.json" "$stamp"
  fi
fi
